#include "core/catalog/policy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "platform/base/confined_file.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/base/location.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/object_store/error.h"
#include "platform/object_store/from_location.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::catalog::policy {
namespace {

namespace fs = std::filesystem;

const json::RecordForm<CatalogPolicy>& policy_form() {
  using json::field;
  using json::Missing;
  static const auto* const f = new json::RecordForm<CatalogPolicy>(
      "CatalogPolicy", {
                           field<&CatalogPolicy::catalog_id>("catalog_id", Missing::Default),
                           field<&CatalogPolicy::policy_version>("policy_version", Missing::Default),
                           field<&CatalogPolicy::readwrite_schemas>("readwrite_schemas", Missing::Default),
                           field<&CatalogPolicy::readonly_schemas>("readonly_schemas", Missing::Default),
                           field<&CatalogPolicy::immutable_schemas>("immutable_schemas", Missing::Default),
                           field<&CatalogPolicy::no_access_schemas>("no_access_schemas", Missing::Default),
                           field<&CatalogPolicy::default_write_schema>("default_write_schema", Missing::Default),
                           field<&CatalogPolicy::description>("description", Missing::Default),
                       });
  return *f;
}

struct PolicyCodec {
  static void read(json::Reader& r, CatalogPolicy& p) { policy_form().read(r, p); }
  static void write(json::Writer& w, const CatalogPolicy& p) { policy_form().write(w, p); }
};

// A location with a scheme other than file:// goes through the object stores; any
// other location is a local directory, read without creating it.
bool is_local(std::string_view location) {
  return base::Location(location).is_local();
}

fs::path local_path(std::string_view warehouse) {
  if (warehouse.starts_with("file://")) warehouse.remove_prefix(7);
  return fs::path(std::string(warehouse)) / std::string(kPolicyFileName);
}

// The reasons name no path: the caller's message names the file.
std::optional<std::string> read_local(std::string_view warehouse) {
  fs::path path = local_path(warehouse);
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      base::fail("it cannot be read: {}", ec.message());
    }
    // A link in the file's place that leads nowhere is a file that cannot be read.
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(path, link_ec))) base::fail("it is a link to nothing");
    return std::nullopt;
  }
  // Judged before anything is opened: a pipe would block the read, a device would
  // never end it.
  switch (status.type()) {
    case fs::file_type::regular: break;
    case fs::file_type::directory: base::fail("it is a directory, not a file");
    case fs::file_type::fifo: base::fail("it is a pipe (FIFO), not a regular file");
    case fs::file_type::socket: base::fail("it is a socket, not a regular file");
    case fs::file_type::block:
    case fs::file_type::character: base::fail("it is a device, not a regular file");
    default: base::fail("it is not a regular file");
  }
  // Opened as the regular file it resolves to now (refused if it was swapped for
  // anything else meanwhile) and read no further than the bound.
  base::FileHandle file = base::open_resolved_for_read(base::resolve_path(path.string()));
  std::string text = base::read_at_most(file, kMaxPolicyFileBytes + 1, path.string());
  if (text.size() > kMaxPolicyFileBytes) base::fail("it is larger than {} bytes", kMaxPolicyFileBytes);
  return text;
}

std::optional<std::string> read_remote(const std::string& warehouse) {
  auto store = object_store::from_location(warehouse);
  try {
    object_store::Bytes bytes = store->get_range(object_store::Path::parse(std::string(kPolicyFileName)), 0, kMaxPolicyFileBytes + 1);
    if (bytes.size() > kMaxPolicyFileBytes) base::fail("it is larger than {} bytes", kMaxPolicyFileBytes);
    return bytes.to_string();
  } catch (const base::Error& e) {
    if (object_store::is_not_found(e)) return std::nullopt;
    throw;
  }
}

// The edit distance between two names (insertions, deletions,
// substitutions), ignoring ASCII case.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      bool same = lower(a[i - 1]) == lower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

constexpr std::string_view kMembers[] = {"catalog_id",        "policy_version",    "readwrite_schemas",
                                         "readonly_schemas",  "immutable_schemas", "no_access_schemas",
                                         "default_write_schema", "description"};

// A member the format does not know is refused, not skipped: a misspelled grant or
// lock would otherwise leave its rule out without a word.
void check_members(std::string_view text) {
  json::Reader r(text);
  if (r.peek() != '{') return;  // the record reader judges every other form
  r.begin_object("struct CatalogPolicy");
  while (std::optional<std::string> key = r.next_key_no_colon()) {
    if (std::find(std::begin(kMembers), std::end(kMembers), *key) == std::end(kMembers)) {
      std::string_view nearest;
      std::size_t best = 4;  // suggest only a close name
      for (std::string_view m : kMembers) {
        std::size_t d = edit_distance(*key, m);
        if (d < best) best = d, nearest = m;
      }
      std::string json_key = json::quoted_for_message(*key);
      if (nearest.empty()) r.fail(fmt::format("unknown member {}", json_key));
      r.fail(fmt::format("unknown member {} (did you mean \"{}\"?)", json_key, nearest));
    }
    r.expect_colon();
    r.skip_value();
  }
}

// A schema name as the warehouse can hold one: not empty, no blank at either end, no
// control character, no path separator or dot. "*" (every schema) is a grant only.
void check_schema_name(std::string_view member, const std::string& name, bool star_allowed) {
  auto refuse = [&](std::string_view why) {
    base::fail("member \"{}\" holds {}, which is not a schema name: {}", member, json::quoted_for_message(name), why);
  };
  if (name == "*") {
    if (!star_allowed) refuse("\"*\" grants every schema and stands only in \"readwrite_schemas\"");
    return;
  }
  if (name.empty()) refuse("it is empty");
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  if (blank(name.front()) || blank(name.back())) refuse("it begins or ends with a blank");
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) refuse("it holds a control character");
    if (c == '/' || c == '\\') refuse("it holds a path separator");
    if (c == '.') refuse("it holds a dot (a schema name has one part)");
  }
}

void check_schema_names(const CatalogPolicy& p) {
  auto list = [](std::string_view member, const std::optional<std::vector<std::string>>& names, bool star) {
    if (!names) return;
    for (const auto& n : *names) check_schema_name(member, n, star);
  };
  list("readwrite_schemas", p.readwrite_schemas, true);
  list("readonly_schemas", p.readonly_schemas, false);
  list("immutable_schemas", p.immutable_schemas, false);
  list("no_access_schemas", p.no_access_schemas, false);
  if (p.default_write_schema) check_schema_name("default_write_schema", *p.default_write_schema, false);
}

void add_lowered(std::set<std::string>& out, const std::optional<std::vector<std::string>>& names) {
  if (!names) return;
  for (const auto& n : *names) out.insert(ascii_lower(n));
}

}  // namespace

const std::vector<std::string>& builtin_locked_schemas() {
  static const std::vector<std::string> names = {"default", "public", "information_schema", "sys", "system"};
  return names;
}

CatalogPolicy parse_policy(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  auto read = [](std::string_view doc) {
    CatalogPolicy p = json::read_document<CatalogPolicy, PolicyCodec>(doc);
    check_members(doc);
    check_schema_names(p);
    return p;
  };
  if (!text.starts_with(kByteOrderMark)) return read(text);
  // Blanks in the mark's place keep the columns of a failure those of the file.
  std::string blanked(text);
  blanked.replace(0, kByteOrderMark.size(), kByteOrderMark.size(), ' ');
  return read(blanked);
}

std::string policy_file_location(const std::string& warehouse) {
  if (is_local(warehouse)) return local_path(warehouse).string();
  std::string location = warehouse;
  while (!location.empty() && location.back() == '/') location.pop_back();
  return location + "/" + std::string(kPolicyFileName);
}

std::optional<CatalogPolicy> load_policy_file(const std::string& warehouse) {
  try {
    std::optional<std::string> text = is_local(warehouse) ? read_local(warehouse) : read_remote(warehouse);
    if (!text) return std::nullopt;
    return parse_policy(*text);
  } catch (const base::Error& e) {
    // One line: the reader's reason carries its line and column.
    std::string reason = e.text();
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    base::fail("catalog policy file {} is unusable: {}", policy_file_location(warehouse), reason);
  }
}

std::optional<CatalogPolicy> block_on_policy(const std::function<std::optional<CatalogPolicy>()>& load) {
  // Loads block their thread (reads of a file or one object), so running the load
  // here is running it to completion.
  return load();
}

EffectiveSchemaPolicy merge_schema_policy(const std::optional<CatalogPolicy>& policy,
                                          const std::optional<std::vector<std::string>>& readwrite,
                                          const std::optional<std::vector<std::string>>& readonly,
                                          const std::optional<std::string>& default_write_schema) {
  const std::string fallback(kFallbackWriteSchema);
  std::set<std::string> locked;
  add_lowered(locked, readonly);
  for (const auto& n : builtin_locked_schemas()) locked.insert(n);

  EffectiveSchemaPolicy out;
  if (!policy) {
    out.readwrite_schemas = {fallback};
    out.readonly_schemas.assign(locked.begin(), locked.end());
    out.default_write_schema = fallback;
    return out;
  }
  const CatalogPolicy& p = *policy;
  add_lowered(locked, p.readonly_schemas);
  add_lowered(locked, p.immutable_schemas);
  std::set<std::string> hidden;
  add_lowered(hidden, p.no_access_schemas);

  std::vector<std::string> candidates;
  bool star = readwrite && std::find(readwrite->begin(), readwrite->end(), "*") != readwrite->end();
  if (!p.readwrite_schemas) {
    candidates = {fallback};
  } else if (!readwrite || star) {
    candidates = *p.readwrite_schemas;
  } else {
    std::set<std::string> granted;
    add_lowered(granted, p.readwrite_schemas);
    for (const auto& n : *readwrite) {
      if (granted.contains(ascii_lower(n))) candidates.push_back(n);
    }
    if (std::find(candidates.begin(), candidates.end(), fallback) == candidates.end() && granted.contains(fallback)) {
      candidates.push_back(fallback);
    }
  }
  // A name both granted and locked is locked; one the policy hides is not writable
  // either.
  for (auto& n : candidates) {
    std::string lower = ascii_lower(n);
    if (locked.contains(lower) || hidden.contains(lower)) continue;
    out.readwrite_schemas.push_back(std::move(n));
  }
  if (out.readwrite_schemas.empty()) out.readwrite_schemas = {fallback};

  if (p.default_write_schema) {
    out.default_write_schema = *p.default_write_schema;
  } else {
    out.default_write_schema = out.readwrite_schemas.front();
    if (default_write_schema) {
      std::string lower = ascii_lower(*default_write_schema);
      for (const auto& n : out.readwrite_schemas) {
        if (ascii_lower(n) == lower) {
          out.default_write_schema = *default_write_schema;
          break;
        }
      }
    }
  }
  out.readonly_schemas.assign(locked.begin(), locked.end());
  out.no_access_schemas.assign(hidden.begin(), hidden.end());
  return out;
}

EffectiveSchemaPolicy resolve_schema_policy(const std::string& warehouse,
                                            const std::optional<std::vector<std::string>>& readwrite,
                                            const std::optional<std::vector<std::string>>& readonly,
                                            const std::optional<std::string>& default_write_schema) {
  // A damaged file is not taken for none: the fallback would hide nothing the file
  // hides.
  std::optional<CatalogPolicy> policy = block_on_policy([&] { return load_policy_file(warehouse); });
  return merge_schema_policy(policy, readwrite, readonly, default_write_schema);
}

}  // namespace vedirivire::core::catalog::policy
