/*
 * Tests the catalog policy from its JSON text to the schema rules in effect. parse_policy is given
 * accepted and refused documents, load_policy_file meets the different things that can stand at
 * the policy path in a warehouse, and resolve_schema_policy merges the file with configured
 * values. Small helpers turn a thrown error into a string, so the tables of cases can compare
 * whole messages. Tests that need a file each make their own temporary warehouse.
 */
#include "core/catalog/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/temp_dir.h"

namespace vedirivire::core::catalog::policy {
namespace {

using Names = std::vector<std::string>;
using OptNames = std::optional<Names>;

// The error text of parsing `text`, or "" when it parses.
std::string parse_error(std::string_view text) {
  try {
    parse_policy(text);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

// A document is an object, or an array that gives the members by position: catalog id, version,
// writable schemas. Members left out or null keep their defaults, and one leading byte-order mark
// is skipped.
TEST(CatalogPolicyFile, AcceptedDocuments) {
  struct Case {
    const char* text;
    CatalogPolicy want;
  };
  CatalogPolicy three;
  three.catalog_id = "c";
  three.policy_version = "7";
  three.readwrite_schemas = Names{"a", "b"};
  CatalogPolicy full;
  full.readonly_schemas = Names{"Archive"};
  full.immutable_schemas = Names{};
  full.no_access_schemas = Names{"hr"};
  full.default_write_schema = "Archive";
  full.description = "d";
  CatalogPolicy star;
  star.readwrite_schemas = Names{"*", "x"};
  CatalogPolicy spaced;
  spaced.readwrite_schemas = Names{"x"};
  // A blank inside a name is allowed; blanks at either end are refused.
  spaced.no_access_schemas = Names{"Secret Stuff"};
  const Case cases[] = {
      {"{}", {}},
      {" \n[] \t", {}},
      {"\xEF\xBB\xBF{}", {}},
      {R"({"readwrite_schemas": null})", {}},
      {R"(["c", "7", ["a", "b"]])", three},
      {R"({"catalog_id":"c","policy_version":"7","readwrite_schemas":["a","b"]})", three},
      {R"({"readonly_schemas":["Archive"],"immutable_schemas":[],"no_access_schemas":["hr"],)"
       R"("default_write_schema":"Archive","description":"d"})",
       full},
      {R"({"readwrite_schemas":["*", "x"]})", star},
      {R"({"readwrite_schemas":["x"],"no_access_schemas":["Secret Stuff"]})", spaced},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), "") << c.text;
    // EXPECT_EQ does not stop the test, so without this check a refused document would throw out
    // of the loop and leave the later cases unrun.
    if (parse_error(c.text).empty()) {
      EXPECT_EQ(parse_policy(c.text), c.want) << c.text;
    }
  }
}

TEST(CatalogPolicyFile, RefusedDocuments) {
  // Some of these are close to accepted text: a member given twice is refused even when the first
  // is null, an array of nine nulls is too long though each null is allowed, and a second or
  // incomplete byte-order mark is not skipped.
  const char* cases[] = {
      "",
      "   ",
      "null",
      "\"text\"",
      "5",
      R"({"readwrite_schemas":"a,b"})",
      R"({"policy_version":3})",
      R"({"readonly_schemas":["a"],"readonly_schemas":["b"]})",
      R"({"readonly_schemas":null,"readonly_schemas":["b"]})",
      R"({"readwrite_schemas":["a",null]})",
      R"({"readwrite_schemas":["a",1]})",
      R"([null,null,null,null,null,null,null,null,null])",
      "{} x",
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
  };
  for (const char* c : cases) EXPECT_NE(parse_error(c), "") << c;
  // A value of the wrong kind is answered with the type that was expected, not only with a
  // position.
  EXPECT_NE(parse_error("5").find("struct CatalogPolicy"), std::string::npos) << parse_error("5");
}

// A typo in a policy must not leave its rule out: an unknown member, or a name no
// schema can have, refuses the document and says which.
TEST(CatalogPolicyFile, MisspelledMembersAndImpossibleNamesAreRefusedByName) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Columns count from 1 and point at the closing quote of the unknown name: in the first case
  // "no_access_schema" fills columns 34 to 51. Names match by exact case, and a suggestion appears
  // only when a known member is close, so "extra" gets none. The tests on a name run in order:
  // "../x" is reported for its dot, not for its separator.
  const Case cases[] = {
      {R"({"readwrite_schemas":["scratch"],"no_access_schema":["secret"]})",
       R"(unknown member "no_access_schema" (did you mean "no_access_schemas"?) at line 1 column 51)"},
      {R"({"No_Access_Schemas":["secret"]})",
       R"(unknown member "No_Access_Schemas" (did you mean "no_access_schemas"?) at line 1 column 20)"},
      {R"({"readwrite_schemas":["x"],"extra":{"a":[1,{"b":null}]}})", R"(unknown member "extra" at line 1 column 34)"},
      {R"({"no_access_schemas":["secret "]})",
       R"(member "no_access_schemas" holds "secret ", which is not a schema name: it begins or ends with a blank)"},
      {R"({"readonly_schemas":[""]})",
       R"(member "readonly_schemas" holds "", which is not a schema name: it is empty)"},
      {R"({"readonly_schemas":["a.b"]})",
       R"(member "readonly_schemas" holds "a.b", which is not a schema name: it holds a dot (a schema name has one part))"},
      {R"({"immutable_schemas":["../x"]})",
       R"(member "immutable_schemas" holds "../x", which is not a schema name: it holds a dot (a schema name has one part))"},
      {R"({"no_access_schemas":["a/b"]})",
       R"(member "no_access_schemas" holds "a/b", which is not a schema name: it holds a path separator)"},
      // The message shows the control character escaped, as the file writes it.
      {R"({"no_access_schemas":["a\tb"]})",
       "member \"no_access_schemas\" holds \"a\\tb\", which is not a schema name: it holds a control character"},
      {R"({"no_access_schemas":["*"]})",
       R"(member "no_access_schemas" holds "*", which is not a schema name: "*" grants every schema and stands only in "readwrite_schemas")"},
      {R"({"default_write_schema":""})",
       R"(member "default_write_schema" holds "", which is not a schema name: it is empty)"},
      {R"(["c", "7", ["ok", " x"]])",
       R"(member "readwrite_schemas" holds " x", which is not a schema name: it begins or ends with a blank)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;
}

TEST(CatalogPolicyFile, LoadsFromTheWarehouseRoot) {
  base::TempDir dir = base::TempDir::create("policy-");
  std::string wh = dir.path().string();
  // No policy file is an ordinary state and gives nullopt, unlike a file that is there but broken.
  EXPECT_EQ(load_policy_file(wh), std::nullopt);
  // A missing warehouse is not created by looking for its policy.
  EXPECT_EQ(load_policy_file(wh + "/missing"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next load.
  std::ofstream(dir.path() / ".vedirivire-policy.json") << R"({"readwrite_schemas":["Sales"]})";
  // The warehouse may be given as a file URL as well as a plain path.
  auto p = load_policy_file("file://" + wh);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->readwrite_schemas, Names{"Sales"});
  // Opening for output truncates, so the file now holds just the brace.
  std::ofstream(dir.path() / ".vedirivire-policy.json") << "{";
  EXPECT_THROW(load_policy_file(wh), base::Error);
}

// The error text of loading the warehouse's policy file, or "(loaded)".
std::string load_failure(const std::string& warehouse) {
  // An absent file also ends as "(loaded)", since load_policy_file then returns nullopt without
  // throwing.
  try {
    load_policy_file(warehouse);
  } catch (const base::Error& e) {
    return e.text();
  }
  return "(loaded)";
}

// A file there that cannot be used is never taken for none: one line names it, the
// reason and, for text that does not parse, where (columns count the bytes of a
// byte-order mark).
TEST(CatalogPolicyFile, AnUnusableFileIsNamedWithTheReason) {
  base::TempDir dir = base::TempDir::create("policy-");
  const std::string wh = dir.path().string();
  const std::filesystem::path file = dir.path() / ".vedirivire-policy.json";
  auto failure = [&] { return load_failure(wh); };
  const std::string prefix = "catalog policy file " + file.string() + " is unusable: ";
  std::ofstream(file) << "{\n  \"readwrite_schemas\": [\"a\"],\n}";
  EXPECT_EQ(failure(), prefix + "trailing comma at line 3 column 1");
  // The mark takes columns 1 to 3 and the brace column 4, so the bad character is at column 5.
  std::ofstream(file, std::ios::trunc) << "\xEF\xBB\xBF{]";
  EXPECT_EQ(failure(), prefix + "key must be a string at line 1 column 5");
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(failure(), prefix + "it is a directory, not a file");
  // Resolving passes the error on. Falling back to the defaults here would silently drop the locks
  // the file was meant to set.
  EXPECT_THROW(resolve_schema_policy(wh, std::nullopt, std::nullopt, std::nullopt), base::Error);
  std::filesystem::remove(file);
  // A check that follows links sees a dangling one as absent, so it has to be told apart from a
  // file that does not exist.
  std::filesystem::create_symlink(dir.path() / "nowhere", file);
  EXPECT_EQ(failure(), prefix + "it is a link to nothing");
  std::filesystem::remove(file);
  EXPECT_EQ(failure(), "(loaded)");
}

// Only a regular file is read, and only up to the bound: a pipe would block the start,
// a device would never end the read.
TEST(CatalogPolicyFile, OnlyABoundedRegularFileIsRead) {
  base::TempDir dir = base::TempDir::create("policy-");
  const std::string wh = dir.path().string();
  const std::filesystem::path file = dir.path() / ".vedirivire-policy.json";
  auto failure = [&] { return load_failure(wh); };
  const std::string prefix = "catalog policy file " + file.string() + " is unusable: ";
  // Opening a FIFO for reading waits for a writer and there is none, so reading it like a file
  // would hang the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(failure(), prefix + "it is a pipe (FIFO), not a regular file");
  std::filesystem::remove(file);
  // The path is a link in both cases, so it is the kind of its target that must be judged.
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    std::filesystem::create_symlink(device, file);
    EXPECT_EQ(failure(), prefix + "it is a device, not a regular file") << device;
    std::filesystem::remove(file);
  }
  {
    // The block closes the stream before the load. The text is valid JSON and the wrapping adds 18
    // bytes to a description as long as the bound, so size is the one reason to refuse it.
    std::ofstream out(file);
    out << R"({"description":")" << std::string(kMaxPolicyFileBytes, 'x') << R"("})";
  }
  EXPECT_EQ(failure(), prefix + "it is larger than 1048576 bytes");
  // A link to a regular file reads as the file.
  std::filesystem::remove(file);
  std::ofstream(dir.path() / "real.json") << R"({"readwrite_schemas":["Sales"]})";
  std::filesystem::create_symlink(dir.path() / "real.json", file);
  auto p = load_policy_file(wh);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->readwrite_schemas, Names{"Sales"});
}

// One merge: `policy` goes into the file, while `readwrite`, `readonly` and `default_schema` are
// the configured values given to resolve_schema_policy, where nullopt means not configured. The
// want_ fields are compared exactly, including order and letter case.
struct MergeCase {
  const char* name;
  std::optional<std::string> policy;  // file text; nullopt: no file
  OptNames readwrite;
  OptNames readonly;
  std::optional<std::string> default_schema;
  Names want_rw;
  Names want_ro;
  std::string want_default;
  Names want_hidden = {};
};

// Locked in each case below, whatever the file or configuration says. Kept sorted, because the
// resolved read-only list is compared in order.
const Names kBuiltin = {"default", "information_schema", "public", "sys", "system"};
// Expects `extra` in lower case, as resolved locks are lowered: "archive" sorts ahead of
// "default". Duplicates are not removed.
Names builtin_with(Names extra) {
  Names out = kBuiltin;
  out.insert(out.end(), extra.begin(), extra.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The file's grant decides what can be writable; configuration narrows it and adds locks. With
// sales and ops granted, a configured {"OPS", "hr"} leaves "OPS": matching ignores case, the
// configured spelling is kept and the ungranted hr falls away. Locked and hidden schemas are then
// out, and an empty result becomes "scratch". The default is the file's own if it names one, even
// outside the grant, then the configured one if writable, then the first writable schema.
TEST(EffectiveSchemaPolicy, ResolvesTheDocumentedCases) {
  const std::string sales_ops = R"({"readwrite_schemas":["sales","ops"]})";
  // Grants scratch explicitly, so narrowing to "OPS" still leaves it writable, though
  // configuration does not name it.
  const std::string sales_ops_scratch = R"({"readwrite_schemas":["sales","ops","scratch"]})";
  const MergeCase cases[] = {
      {"nothing", std::nullopt, {}, {}, {}, {"scratch"}, kBuiltin, "scratch"},
      {"configuration alone grants nothing",
       std::nullopt,
       Names{"sales"},
       {},
       std::string("sales"),
       {"scratch"},
       kBuiltin,
       "scratch"},
      {"configured locks are lowered",
       std::nullopt,
       {},
       Names{"Archive"},
       {},
       {"scratch"},
       builtin_with({"archive"}),
       "scratch"},
      {"policy grant", sales_ops, {}, {}, {}, {"sales", "ops"}, kBuiltin, "sales"},
      {"configuration narrows", sales_ops, Names{"OPS", "hr"}, {}, {}, {"OPS"}, kBuiltin, "OPS"},
      {"narrowing keeps a granted scratch",
       sales_ops_scratch,
       Names{"OPS", "hr"},
       {},
       {},
       {"OPS", "scratch"},
       kBuiltin,
       "OPS"},
      {"star takes the grant", sales_ops, Names{"*"}, {}, {}, {"sales", "ops"}, kBuiltin, "sales"},
      {"granted and locked is locked",
       R"({"readwrite_schemas":["sales"],"readonly_schemas":["SALES"]})",
       {},
       {},
       {},
       {"scratch"},
       builtin_with({"sales"}),
       "scratch"},
      {"immutable locks",
       R"({"readwrite_schemas":["ledger","sales"],"immutable_schemas":["ledger"]})",
       {},
       {},
       {},
       {"sales"},
       builtin_with({"ledger"}),
       "sales"},
      {"policy default wins",
       R"({"readwrite_schemas":["sales"],"default_write_schema":"reports"})",
       {},
       {},
       {},
       {"sales"},
       kBuiltin,
       "reports"},
      {"configured default kept as written", sales_ops, {}, {}, std::string("OPS"), {"sales", "ops"}, kBuiltin, "OPS"},
      {"configured default not writable", sales_ops, {}, {}, std::string("hr"), {"sales", "ops"}, kBuiltin, "sales"},
      {"policy star", R"({"readwrite_schemas":["*"]})", {}, {}, {}, {"*"}, kBuiltin, "*"},
      {"policy star never matches a name",
       R"({"readwrite_schemas":["*"]})",
       Names{"sales"},
       {},
       {},
       {"scratch"},
       kBuiltin,
       "scratch"},
      {"empty grant", R"({"readwrite_schemas":[]})", {}, {}, {}, {"scratch"}, kBuiltin, "scratch"},
      {"no grant key",
       R"({"readonly_schemas":["x"]})",
       Names{"x"},
       {},
       {},
       {"scratch"},
       builtin_with({"x"}),
       "scratch"},
      {"locked scratch stays the fallback",
       std::nullopt,
       {},
       Names{"scratch"},
       {},
       {"scratch"},
       builtin_with({"scratch"}),
       "scratch"},
      {"hidden schemas are listed lowered and never writable",
       R"({"readwrite_schemas":["sales","Secret"],"no_access_schemas":["SECRET","hr","hr"]})",
       {},
       {},
       {},
       {"sales"},
       kBuiltin,
       "sales",
       Names{"hr", "secret"}},
      {"a grant of only hidden schemas falls back",
       R"({"readwrite_schemas":["hr"],"no_access_schemas":["hr"]})",
       {},
       {},
       {},
       {"scratch"},
       kBuiltin,
       "scratch",
       Names{"hr"}},
  };
  for (const auto& c : cases) {
    base::TempDir dir = base::TempDir::create("policy-");
    // With no policy text no file is written, so the warehouse is resolved as one without a
    // policy.
    if (c.policy) std::ofstream(dir.path() / ".vedirivire-policy.json") << *c.policy;
    EffectiveSchemaPolicy got = resolve_schema_policy(dir.path().string(), c.readwrite, c.readonly, c.default_schema);
    EXPECT_EQ(got.readwrite_schemas, c.want_rw) << c.name;
    EXPECT_EQ(got.readonly_schemas, c.want_ro) << c.name;
    EXPECT_EQ(got.default_write_schema, c.want_default) << c.name;
    EXPECT_EQ(got.no_access_schemas, c.want_hidden) << c.name;
    // Resolving again from the result's own values changes nothing.
    EffectiveSchemaPolicy again = resolve_schema_policy(dir.path().string(), got.readwrite_schemas,
                                                        got.readonly_schemas, got.default_write_schema);
    // In the case "nothing" the second pass is configured with {"scratch"} but still has no grant,
    // so it must reach scratch through the fallback again. Lowered locks must likewise come back
    // neither doubled nor reordered.
    EXPECT_EQ(again, got) << c.name;
  }
}

}  // namespace
}  // namespace vedirivire::core::catalog::policy
