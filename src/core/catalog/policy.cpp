#include "core/catalog/policy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/base/error.h"
#include "platform/base/location.h"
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
  static const json::RecordForm<CatalogPolicy> f(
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
  return f;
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
  if (fs::is_directory(status)) base::fail("it is a directory, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) base::fail("it cannot be opened: {}", std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) base::fail("it cannot be read: {}", std::strerror(errno));
  return text.str();
}

std::optional<std::string> read_remote(const std::string& warehouse) {
  auto store = object_store::from_location(warehouse);
  try {
    return store->get(object_store::Path::parse(std::string(kPolicyFileName))).bytes().to_string();
  } catch (const base::Error& e) {
    if (object_store::is_not_found(e)) return std::nullopt;
    throw;
  }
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
  if (!text.starts_with(kByteOrderMark)) return json::read_document<CatalogPolicy, PolicyCodec>(text);
  // Blanks in the mark's place keep the columns of a failure those of the file.
  std::string blanked(text);
  blanked.replace(0, kByteOrderMark.size(), kByteOrderMark.size(), ' ');
  return json::read_document<CatalogPolicy, PolicyCodec>(blanked);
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
