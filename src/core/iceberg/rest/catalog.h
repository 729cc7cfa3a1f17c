#pragma once

// The Iceberg REST catalog: the interface a table bound to a catalog talks through,
// and its HTTP client. Requests carry no credentials, a fixed bearer token, or an
// OAuth2 access token fetched with client credentials and cached until shortly
// before it expires; tokens and client secrets are never logged or shown in errors.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/catalog.h"
#include "platform/json/json.h"

namespace arrow {
class Schema;
}
namespace http {
class Client;
struct Request;
}  // namespace http

namespace vedirivire::core::iceberg::rest {

// How catalog requests are authorized.
struct RestAuth {
  struct None {};
  struct Token {
    std::string token;
  };
  struct OAuth2 {
    std::string token_url;  // absolute, used unchanged
    std::string client_id;
    std::string client_secret;
    std::optional<std::string> scope;
  };
  std::variant<None, Token, OAuth2> kind;

  static RestAuth none() { return RestAuth{None{}}; }
  static RestAuth token(std::string token) { return RestAuth{Token{std::move(token)}}; }
  static RestAuth oauth2(OAuth2 settings) { return RestAuth{std::move(settings)}; }
};

// The requirements and updates of one table commit, in the catalog's JSON forms.
struct TableCommit {
  std::vector<::json::Value> requirements;
  std::vector<::json::Value> updates;
};

// The catalog operations; held in a table's catalog binding. Every operation blocks
// until the catalog answers and throws base::Error on failure.
class IcebergCatalog {
 public:
  virtual ~IcebergCatalog() = default;
  virtual void create_namespace(const std::string& namespace_) = 0;
  virtual void create_table(const std::string& namespace_, const std::string& table,
                            const std::shared_ptr<const arrow::Schema>& schema,
                            const std::optional<std::string>& location) = 0;
  // A table the catalog does not know (404) counts as dropped.
  virtual void drop_table(const std::string& namespace_, const std::string& table) = 0;
  // The names of the namespace's tables, in reply order.
  virtual std::vector<std::string> list_tables(const std::string& namespace_) = 0;
  // The table's current metadata and its metadata location.
  virtual json::LoadTableResponse load_table(const std::string& namespace_, const std::string& table) = 0;
  virtual void create_branch(const std::string& table, const std::string& branch) = 0;
  // Whether load_table succeeds; never throws.
  virtual bool table_exists(const std::string& namespace_, const std::string& table) = 0;
  // Sends the updates unchanged and in order, without requirements.
  virtual void commit_table(const std::string& namespace_, const std::string& table,
                            const std::vector<::json::Value>& updates) = 0;
  // Sends the updates with the requirements (no "requirements" key when there are none).
  virtual void commit_table(const std::string& namespace_, const std::string& table, const TableCommit& commit) = 0;
};
using Catalog = IcebergCatalog;

class RestCatalog final : public IcebergCatalog {
 public:
  // `base_uri` loses every trailing "/"; an absent or empty prefix means none. No
  // request is sent.
  RestCatalog(std::string base_uri, std::optional<std::string> prefix, RestAuth auth = RestAuth::none());
  ~RestCatalog() override;

  // Makes load_table refuse replies whose table location or metadata location fails
  // `allowed` ("Location '<l>' reported by the catalog is outside the allowed
  // warehouse roots").
  void set_location_check(std::function<bool(std::string_view)> allowed) { location_allowed_ = std::move(allowed); }

  const std::string& base_uri() const { return base_uri_; }
  const std::string& prefix() const { return prefix_; }

  void create_namespace(const std::string& namespace_) override;
  void create_table(const std::string& namespace_, const std::string& table,
                    const std::shared_ptr<const arrow::Schema>& schema,
                    const std::optional<std::string>& location) override;
  void drop_table(const std::string& namespace_, const std::string& table) override;
  std::vector<std::string> list_tables(const std::string& namespace_) override;
  // GET <base>/v1[/<prefix>]/namespaces/<namespace>/tables/<table>; an unsuccessful
  // reply fails with "Failed to load table (<status> <reason>): <reply text>".
  json::LoadTableResponse load_table(const std::string& namespace_, const std::string& table) override;
  // Fails: "REST Catalog does not support branching. Use Nessie for Git-like branching."
  void create_branch(const std::string& table, const std::string& branch) override;
  bool table_exists(const std::string& namespace_, const std::string& table) override;
  void commit_table(const std::string& namespace_, const std::string& table,
                    const std::vector<::json::Value>& updates) override;
  void commit_table(const std::string& namespace_, const std::string& table, const TableCommit& commit) override;

  // The table's address: namespace and table name as given (no encoding of their own).
  std::string table_url(const std::string& namespace_, const std::string& table) const;
  // The base URI, "/v1", the prefix when there is one, then `path`.
  std::string url(std::string_view path) const;

  // The request with its Authorization header ("Bearer <token>"), or unchanged
  // without authentication; fails with the token request's error.
  http::Request authorize(http::Request request);
  // The cached OAuth2 access token while it is fresh, else a new one: at most one
  // token request is in flight, callers meanwhile wait and take its token.
  std::string fetch_token();

 private:
  struct CachedToken {
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
  };

  std::string base_uri_;
  std::string prefix_;
  RestAuth auth_;
  std::shared_ptr<http::Client> client_;
  std::shared_mutex token_lock_;
  std::optional<CachedToken> token_cache_;
  std::function<bool(std::string_view)> location_allowed_;
};

// The compact request bodies.
std::string create_namespace_body(const std::string& namespace_);
std::string create_table_body(const std::string& table, const std::optional<std::string>& location,
                              const ::json::Value& schema);
std::string commit_table_body(const std::vector<::json::Value>& updates,
                              const std::vector<::json::Value>& requirements = {});
// The form body of a client-credentials token request.
std::string token_request_body(const RestAuth::OAuth2& settings);
// "<code> <reason>", "<unknown status code>" standing for an unknown reason.
std::string status_display(long status);
// The lifetime after which a fetched token is fetched again: the reply's lifetime
// (3600 s without one) less min(lifetime / 2, 60 s).
std::chrono::seconds token_reuse_period(std::optional<std::uint64_t> expires_in);

}  // namespace vedirivire::core::iceberg::rest
