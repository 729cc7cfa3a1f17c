// The REST catalog client against a fake catalog on loopback: requests, replies,
// errors, OAuth2 client credentials, and the snapshots a bound table reports.

#include "core/iceberg/rest/catalog.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/table/handle/mod.h"
#include "core/table/open/builder.h"
#include "core/table/open/catalog.h"
#include "core/manifest/manager/manager.h"
#include "core/table/write/iceberg_publish.h"
#include "core/table/write/write.h"
#include "fake_iceberg_rest.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/base/temp_dir.h"
#include "platform/http/client.h"
#include "support/scoped_env.h"

namespace vedirivire::core::iceberg::rest {
namespace {

using rest_test::FakeIcebergRest;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives the message of the base::Error that f throws, or empty text when it returns normally, so
// one comparison can check either outcome. Other exception types are not caught and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

// One required column without an Iceberg id and one nullable column that carries id 7, so a single
// schema covers both ways a field gets its id.
arrow::SchemaPtr two_columns() {
  return arrow::schema(
      {arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8(), true, {{"iceberg.id", "7"}})});
}

TEST(RestCatalogMessages, BodiesAndTexts) {
  // A dotted namespace stays one element of the array; it is not split into levels.
  EXPECT_EQ(create_namespace_body("a.b"), R"({"namespace":["a.b"]})");
  ::json::Value schema = ::json::parse(R"({"schema_id":1,"fields":[]})");
  // The outer keys have a fixed order, name before location before schema, while keys inside the
  // schema come out sorted: schema_id was given first and is written last.
  EXPECT_EQ(create_table_body("t", std::nullopt, schema), R"({"name":"t","schema":{"fields":[],"schema_id":1}})");
  EXPECT_EQ(create_table_body("t", std::string("s3://b/t"), schema),
            R"({"name":"t","location":"s3://b/t","schema":{"fields":[],"schema_id":1}})");
  EXPECT_EQ(commit_table_body({::json::parse(R"({"b":1,"a":2})")}), R"({"updates":[{"a":2,"b":1}]})");
  // Form encoding turns & into %26, + into %2B and a space into +, so "p+s w" becomes "p%2Bs+w".
  // Unescaped, the & would end the client id early.
  RestAuth::OAuth2 oauth{"http://x/token", "id&1", "p+s w", std::nullopt};
  EXPECT_EQ(token_request_body(oauth), "grant_type=client_credentials&client_id=id%261&client_secret=p%2Bs+w");
  oauth.scope = "catalog read";
  EXPECT_EQ(token_request_body(oauth),
            "grant_type=client_credentials&client_id=id%261&client_secret=p%2Bs+w&scope=catalog+read");
  EXPECT_EQ(status_display(404), "404 Not Found");
  EXPECT_EQ(status_display(401), "401 Unauthorized");
  EXPECT_EQ(status_display(599), "599 <unknown status code>");
  // The expected values fit a margin of 60 seconds or half the lifetime, whichever is less: 3600 -
  // 60 = 3540, 100 - 50 = 50, 120 - 60 = 60, and 1 - 0 = 1 with whole-number halving. A missing
  // lifetime counts like 3600.
  struct Reuse {
    std::optional<std::uint64_t> expires_in;
    long seconds;
  };
  for (auto [in, want] :
       {Reuse{std::nullopt, 3540}, Reuse{3600, 3540}, Reuse{100, 50}, Reuse{120, 60}, Reuse{1, 1}, Reuse{0, 0}}) {
    EXPECT_EQ(token_reuse_period(in).count(), want) << in.value_or(-1);
  }
}

TEST(RestCatalogMessages, RequestAddresses) {
  // One table address per row. Trailing slashes of the base are dropped, and a namespace gives the
  // same address whether its space comes raw or already as %20, so it is not escaped twice.
  struct Case {
    const char* base;
    std::optional<std::string> prefix;
    const char* ns;
    const char* want;
  };
  const Case cases[] = {
      {"http://h:1", std::nullopt, "db", "http://h:1/v1/namespaces/db/tables/t"},
      {"http://h:1///", std::nullopt, "db", "http://h:1/v1/namespaces/db/tables/t"},
      {"http://h:1/", std::string("p"), "db", "http://h:1/v1/p/namespaces/db/tables/t"},
      {"http://h:1", std::string(""), "db", "http://h:1/v1/namespaces/db/tables/t"},
      {"http://h:1", std::nullopt, "sales%20eu", "http://h:1/v1/namespaces/sales%20eu/tables/t"},
      {"http://h:1", std::nullopt, "sales eu", "http://h:1/v1/namespaces/sales%20eu/tables/t"},
  };
  for (const auto& c : cases) EXPECT_EQ(RestCatalog(c.base, c.prefix).table_url(c.ns, "t"), c.want) << c.base;
}

// One long scenario whose steps build on each other: later checks need the tables made earlier,
// and one looks up a request by its position, so inserting a call near the top shifts it.
TEST(RestCatalogClient, TablesThroughTheirWholeLife) {
  FakeIcebergRest fake;
  // The extra slash has to be trimmed by the client. A path starting with "//v1" would not match
  // the fake's prefix and would be answered with 404.
  RestCatalog catalog(fake.base_uri() + "/", std::nullopt);
  catalog.create_namespace("db");
  EXPECT_THAT(error_of([&] { catalog.create_namespace("db"); }),
              HasSubstr("Failed to create namespace (409 Conflict): "));
  catalog.create_table("db", "events", two_columns(), std::nullopt);
  catalog.create_table("db", "other", two_columns(), std::string("file:///w/other"));
  EXPECT_EQ(catalog.list_tables("db"), (std::vector<std::string>{"events", "other"}));
  EXPECT_THAT(error_of([&] { catalog.list_tables("nowhere"); }), HasSubstr("Failed to list tables (404 Not Found): "));

  json::LoadTableResponse loaded = catalog.load_table("db", "events");
  ASSERT_EQ(loaded.metadata.schemas.size(), 1u);
  const auto& fields = loaded.metadata.schemas[0].fields;
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(loaded.metadata.schemas[0].schema_id, 1);
  EXPECT_EQ(fields[0].id, 1);  // position + 1
  EXPECT_TRUE(fields[0].required);
  EXPECT_EQ(fields[1].id, 7);  // the Arrow field's own Iceberg id
  EXPECT_EQ(catalog.load_table("db", "other").metadata.location, "file:///w/other");
  // Index 2 is the creation of "events": the two create_namespace calls, the second of them
  // refused, are requests 0 and 1.
  auto create_body = ::json::parse(fake.seen()[2].body);
  EXPECT_EQ(create_body.find("location"), nullptr);
  EXPECT_EQ(create_body.find("schema")->find("identifier-field-ids"), nullptr);

  ::json::Value snapshot = ::json::parse(
      R"({"snapshot-id":5,"timestamp-ms":1,"sequence-number":5,"summary":{"operation":"append"},"manifest-list":"m"})");
  // The fake applies these in order: new metadata location, then the snapshot, then the pointer to
  // it.
  catalog.commit_table("db", "events",
                       {::json::parse(R"({"action":"set-metadata-location","metadata-location":"file:///w/v5.json"})"),
                        ::json::Value(::json::Object{{"action", "add-snapshot"}, {"snapshot", snapshot}}),
                        ::json::parse(R"({"action":"set-current-snapshot","snapshot-id":5})")});
  // The commit carries updates only, with no preconditions for the catalog to check.
  EXPECT_EQ(::json::parse(fake.seen().back().body).find("requirements"), nullptr);
  EXPECT_EQ(fake.table("db", "events")->current_snapshot_id, 5);
  EXPECT_EQ(fake.metadata_location("db", "events"), "file:///w/v5.json");
  EXPECT_THAT(error_of([&] { catalog.commit_table("db", "events", {::json::parse(R"({"action":"explode"})")}); }),
              HasSubstr("Failed to commit table update (400 Bad Request): "));

  EXPECT_TRUE(catalog.table_exists("db", "events"));
  catalog.drop_table("db", "events");
  EXPECT_FALSE(catalog.table_exists("db", "events"));
  catalog.drop_table("db", "events");  // 404: already gone
  // The message joins the action, the status and the whole reply body, so the catalog's own error
  // text reaches the caller.
  EXPECT_EQ(error_of([&] { catalog.load_table("db", "events"); }),
            R"(Failed to load table (404 Not Found): {"error":{"message":"NoSuchTableException",)"
            R"("type":"NoSuchTableException","code":404}})");
  EXPECT_EQ(error_of([&] { catalog.create_branch("a", "b"); }),
            "REST Catalog does not support branching. Use Nessie for Git-like branching.");
  // This catalog was built without credentials, so none of the requests up to here may carry the
  // header.
  for (const auto& s : fake.seen()) EXPECT_THAT(s.head, Not(HasSubstr("Authorization"))) << s.line;

  // The failure stays on for the rest of the test. "other" is still in the fake, so the false from
  // table_exists below shows that a server error reads as "does not exist" and doesn't throw.
  fake.fail_with(500);
  EXPECT_THAT(error_of([&] { catalog.drop_table("db", "other"); }),
              HasSubstr("Failed to drop table (500 Internal Server Error): "));
  EXPECT_FALSE(catalog.table_exists("db", "other"));
  // Nothing is expected to listen on port 1, so this covers a failed connection, which also gives
  // false.
  EXPECT_FALSE(RestCatalog("http://127.0.0.1:1", std::nullopt).table_exists("db", "other"));
  EXPECT_FALSE(RestCatalog("", std::nullopt).table_exists("db", "other"));
}

TEST(RestCatalogClient, RepliesThatDoNotDecodeFail) {
  // The handler reads this through a reference, so the test changes it only between requests. It
  // is declared before the server and so outlives it.
  std::string body;
  test_support::LoopbackHttpServer server([&](const test_support::LoopbackHttpServer::Request&) {
    return test_support::LoopbackHttpServer::Response{200, "OK", body};
  });
  RestCatalog catalog(server.url(), std::nullopt);
  // Only the name is needed from each entry; the namespace may be missing or null.
  body = R"({"identifiers":[{"name":"a"},{"namespace":null,"name":"b"}]})";
  EXPECT_EQ(catalog.list_tables("db"), (std::vector<std::string>{"a", "b"}));
  // A newline after the JSON is accepted, unlike the second JSON value in the last of the bad
  // replies below.
  body = R"({"identifiers":[]})"
         "\n";
  EXPECT_TRUE(catalog.list_tables("db").empty());
  // In turn: no identifiers, an entry without a name, and extra content after a complete reply.
  for (const char* bad : {R"({})", R"({"identifiers":[{"namespace":["db"]}]})", R"({"identifiers":[]} {})"}) {
    body = bad;
    EXPECT_THAT(error_of([&] { catalog.list_tables("db"); }), HasSubstr("error decoding response body: ")) << bad;
  }
  body = "5";
  EXPECT_THAT(error_of([&] { catalog.list_tables("db"); }), HasSubstr("struct ListTablesResponse"));
  // The exact text doesn't matter here, only that incomplete metadata is reported as an error.
  body = R"({"metadata":{}})";
  EXPECT_NE(error_of([&] { catalog.load_table("db", "t"); }), "");
}

TEST(RestCatalogClient, RefusesLocationsOutsideTheAllowedRoots) {
  FakeIcebergRest fake;
  RestCatalog catalog(fake.base_uri(), std::nullopt);
  catalog.create_namespace("db");
  catalog.create_table("db", "t", two_columns(), std::string("file:///elsewhere/t"));
  // Set after the table exists, so the refusal below comes from the location in the catalog's
  // reply and not from creating the table.
  catalog.set_location_check([](std::string_view l) { return l.starts_with("file:///w/"); });
  EXPECT_EQ(error_of([&] { catalog.load_table("db", "t"); }),
            "Location 'file:///elsewhere/t' reported by the catalog is outside the allowed warehouse roots");
  // The fake does hold the table, but a location that is refused makes it count as absent.
  EXPECT_FALSE(catalog.table_exists("db", "t"));
}

// Collects log lines of every level for as long as it lives. The sink holds a pointer to this
// object, so the destructor detaches it. The level goes back to Info whatever it was before, so
// two captures must not overlap.
class LogCapture {
 public:
  LogCapture() {
    base::log::set_level(base::log::Level::Trace);
    base::log::set_sink([this](std::string_view line) {
      // Lines can come from several threads at once, as in the concurrent token test, so the text
      // is guarded.
      std::lock_guard l(lock_);
      text_ += line;
      text_ += '\n';
    });
  }
  ~LogCapture() {
    base::log::set_sink({});
    base::log::set_level(base::log::Level::Info);
  }
  std::string text() const {
    std::lock_guard l(lock_);
    return text_;
  }

 private:
  mutable std::mutex lock_;
  std::string text_;
};

TEST(RestCatalogOAuth, OneTokenRequestForConcurrentCallers) {
  // Declared first so that it is destroyed last and the log is captured while the fake and the
  // catalogs are in use.
  LogCapture logs;
  FakeIcebergRest fake;
  fake.require_oauth("agent", "s3cret-Value", 3600);
  RestCatalog catalog(fake.base_uri(), std::nullopt,
                      RestAuth::oauth2({fake.token_url(), "agent", "s3cret-Value", std::nullopt}));
  catalog.create_namespace("db");
  catalog.create_table("db", "t", two_columns(), std::nullopt);
  // The namespace and table requests share one token, as 3600 seconds is far longer than the test
  // takes.
  EXPECT_EQ(fake.token_requests(), 1);

  // A second client with no token yet, so the ten threads below all need one at the same moment.
  RestCatalog fresh(fake.base_uri(), std::nullopt,
                    RestAuth::oauth2({fake.token_url(), "agent", "s3cret-Value", std::nullopt}));
  std::atomic<int> loaded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      // Errors are turned into text inside the thread, because an exception that leaves a thread's
      // function ends the process.
      std::string e = error_of([&] {
        if (fresh.load_table("db", "t").metadata.schemas.size() == 1) ++loaded;
      });
      EXPECT_EQ(e, "");
    });
  }
  // All threads must be done before the counts are read. A separate grant per thread would show in
  // the token count, and since the fake accepts only its newest token, it could also make other
  // threads' requests fail.
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded, 10);
  EXPECT_EQ(fake.token_requests(), 2);  // one for each catalog
  for (const auto& s : fake.seen()) {
    if (s.line.starts_with("POST /v1/oauth/tokens")) {
      EXPECT_THAT(s.head, Not(HasSubstr("Authorization"))) << "the token request carries no token";
      EXPECT_THAT(s.head, HasSubstr("Content-Type: application/x-www-form-urlencoded"));
    } else {
      EXPECT_THAT(s.head, HasSubstr("\r\nAuthorization: Bearer tok-")) << s.line;
    }
  }
  // A refused secret names the status and the reply, never the secret.
  RestCatalog wrong(fake.base_uri(), std::nullopt,
                    RestAuth::oauth2({fake.token_url(), "agent", "guessed-Value", std::string("all")}));
  // The fake counts this refused request but issues no token, so the one given to "fresh" remains
  // the current one.
  std::string refused = error_of([&] { wrong.load_table("db", "t"); });
  EXPECT_THAT(refused, HasSubstr("OAuth2 token request returned 401 Unauthorized - "));
  EXPECT_THAT(refused, Not(HasSubstr("guessed-Value")));
  // Here no reply arrives at all, so the message says "failed" where a refusal says "returned"
  // with its status.
  EXPECT_THAT(error_of([&] {
                RestCatalog(fake.base_uri(), std::nullopt,
                            RestAuth::oauth2({"http://127.0.0.1:1/token", "agent", "s3cret-Value", std::nullopt}))
                    .load_table("db", "t");
              }),
              HasSubstr("OAuth2 token request failed: "));

  std::string log = logs.text();
  // Without this check, the searches below would also pass if nothing had been logged.
  EXPECT_FALSE(log.empty());
  // "client_secret" stands for the form body: finding that key would mean the token request itself
  // had been logged.
  for (const char* secret : {"s3cret-Value", "guessed-Value", "tok-1", "tok-2", "client_secret"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

TEST(RestCatalogOAuth, TokenLifetimes) {
  FakeIcebergRest fake;
  // With a lifetime of 0 the reuse period is 0 too, so the three catalog calls below make three
  // token requests.
  fake.require_oauth("agent", "pw", 0);
  RestCatalog catalog(fake.base_uri(), std::nullopt, RestAuth::oauth2({fake.token_url(), "agent", "pw", std::nullopt}));
  catalog.create_namespace("db");
  catalog.create_table("db", "t", two_columns(), std::nullopt);
  catalog.load_table("db", "t");
  EXPECT_EQ(fake.token_requests(), 3);  // a lifetime of 0 is fetched for every request

  FakeIcebergRest other;
  other.require_oauth("agent", "pw", std::nullopt);
  RestCatalog reused(other.base_uri(), std::nullopt,
                     RestAuth::oauth2({other.token_url(), "agent", "pw", std::nullopt}));
  reused.create_namespace("db");
  reused.list_tables("db");
  EXPECT_EQ(other.token_requests(), 1);  // no lifetime: reused

  // A fixed token is sent as it is; one that would break the header is refused unsent.
  RestCatalog fixed(other.base_uri(), std::nullopt, RestAuth::token("abc"));
  // The fake expects a token it handed out itself, so "abc" gets a 401. The point is the header it
  // recorded, checked next as a complete line.
  EXPECT_THAT(error_of([&] { fixed.list_tables("db"); }), HasSubstr("(401 Unauthorized)"));
  EXPECT_THAT(other.seen().back().head + "\r\n", HasSubstr("\r\nAuthorization: Bearer abc\r\n"));
  // An unchanged count afterwards shows that the token with a line break was refused before any
  // request went out.
  std::size_t before = other.seen().size();
  EXPECT_EQ(
      error_of([&] { RestCatalog(other.base_uri(), std::nullopt, RestAuth::token("a\r\nX: y")).list_tables("db"); }),
      "The catalog access token cannot be sent in a header");
  EXPECT_EQ(other.seen().size(), before);
}

// A table opened through its catalog URL reports each new snapshot to the catalog.
TEST(RestCatalogBinding, FlushesCommitTheirSnapshots) {
  test_support::ScopedEnv wal_env("ROZU_WAL_DIR", std::nullopt);
  test_support::ScopedEnv cache_env("ROZU_CACHE_DIR", std::nullopt);
  base::TempDir dir = base::TempDir::create("rest-binding-");
  // Applies to the whole process, not to one table, so the test resets it with an empty list at
  // its end.
  table::TableCatalog::set_allowed_roots({dir.path().string()});
  test_support::ScopedEnv cache("ROZU_CACHE_DIR", (dir.path() / "cache").string());
  std::string location = "file://" + (dir.path() / "wh" / "events").string();
  auto schema = arrow::schema({arrow::field("id", arrow::int64())});
  // The table is first created directly at its file location and then registered in the catalog
  // under that same location, so opening it by catalog URL leads to existing files.
  table::Table::create(table::TableOptions::from_env(location).with_wal_dir(dir.path() / "wal"), schema);

  FakeIcebergRest fake;
  RestCatalog admin(fake.base_uri(), std::nullopt);
  admin.create_namespace("db");
  admin.create_table("db", "events", schema, location);
  table::Table t = table::TableOptions::from_env(fake.base_uri() + "/v1/namespaces/db/tables/events")
                       .with_allow_remote_catalog(true)
                       .with_wal_dir(dir.path() / "wal")
                       .build();
  // Checked first because, without a bound catalog, the commit below would have nowhere to report
  // its snapshot.
  ASSERT_TRUE(t.catalog_binding().catalog);
  arrow::Int64Builder b;
  b.append(1);
  b.append(2);
  table::write::write_batches(t, {arrow::RecordBatch::make(schema, {b.finish()})});
  table::write::commit(t);
  auto md = fake.table("db", "events");
  ASSERT_TRUE(md);
  ASSERT_TRUE(md->current_snapshot_id);
  ASSERT_FALSE(md->snapshots.empty());
  EXPECT_EQ(md->snapshots.back().snapshot_id, *md->current_snapshot_id);
  // Only the part before the version number is compared, so the test doesn't depend on how many
  // versions a commit writes.
  EXPECT_THAT(fake.metadata_location("db", "events"), HasSubstr(location + "/metadata/v"));

  // Snapshots expired from the table's metadata leave the catalog's too.
  const std::string before = fake.metadata_location("db", "events");
  // A second commit is needed so that there is an older snapshot to expire while the newest one
  // stays.
  b.append(3);
  table::write::write_batches(t, {arrow::RecordBatch::make(schema, {b.finish()})});
  table::write::commit(t);
  auto [newest, latest] = manifest::ManifestManager(t.store(), "", t.location()).load_latest();
  EXPECT_GE(fake.table("db", "events")->snapshots.size(), 2u);
  EXPECT_GE(table::expire_published_snapshots(t, newest, latest), 1u);
  // table() returns a copy, so the state after expiry has to be fetched again.
  md = fake.table("db", "events");
  ASSERT_EQ(md->snapshots.size(), 1u);
  // The one snapshot left has the version number of the latest manifest as its id.
  EXPECT_EQ(md->snapshots[0].snapshot_id, static_cast<std::int64_t>(latest));
  EXPECT_EQ(md->current_snapshot_id, static_cast<std::int64_t>(latest));
  // The old location was taken before the second commit, so this covers that commit and the expiry
  // together.
  EXPECT_NE(fake.metadata_location("db", "events"), before);
  table::TableCatalog::set_allowed_roots({});
}

}  // namespace
}  // namespace vedirivire::core::iceberg::rest
