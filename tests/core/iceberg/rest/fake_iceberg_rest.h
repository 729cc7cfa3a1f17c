/*
 * Serves a small in-memory table catalog over loopback HTTP, so that client tests can send real
 * requests and then look at what arrived. Requests go through handle(), which holds one mutex for
 * its whole run, records the request, serves the token endpoint, and then checks the bearer token
 * and the forced failure before it touches the namespace and table maps. Tests steer it between
 * requests with require_oauth and fail_with, and read its state through accessors that return
 * copies. Tables are kept as parsed metadata and turned back into JSON for each create, load and
 * commit reply.
 */
#pragma once

// A fake Iceberg REST catalog on 127.0.0.1, from the catalog's REST description:
// namespaces, tables created from their schema, table loads, commits applying
// add-snapshot, remove-snapshots, set-current-snapshot and set-metadata-location, drops, listings, and
// an OAuth2 client-credentials token endpoint ("/v1/oauth/tokens"). Catalog requests
// must carry the bearer token it handed out once a client secret is configured.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/conventions.h"
#include "core/metadata/schema.h"
#include "core/metadata/snapshot.h"
#include "core/metadata/table_metadata.h"
#include "platform/json/json.h"
#include "support/loopback_http_server.h"

namespace rest_test {

using test_support::LoopbackHttpServer;
namespace md = vedirivire::core::metadata;
namespace vvj = vedirivire::core::json;

class FakeIcebergRest {
 public:
  // One request as it arrived. It is recorded before any check, so refused requests show up here
  // too.
  struct Seen {
    std::string line;
    std::string head;
    std::string body;
  };

  std::string base_uri() const { return server_.url(); }
  std::string token_url() const { return server_.url("/v1/oauth/tokens"); }

  // Requires OAuth2 with these credentials; tokens live `expires_in` seconds (none:
  // the reply has no lifetime).
  void require_oauth(std::string client_id, std::string secret, std::optional<int> expires_in) {
    // The three values change under the lock, so a request never sees a new id with an old secret.
    // A token handed out earlier stays valid until the next grant replaces it.
    std::lock_guard l(lock_);
    client_id_ = std::move(client_id);
    secret_ = std::move(secret);
    expires_in_ = expires_in;
  }
  // Answers every catalog request with this status (0: normal answers).
  void fail_with(int status) { fail_status_ = status; }

  // The counter is atomic and read without the lock. It includes refused token requests, because
  // it rises before the credentials are compared.
  int token_requests() const { return token_requests_; }
  std::vector<Seen> seen() const {
    std::lock_guard l(lock_);
    return seen_;
  }
  // Returns a copy, so a result taken before a commit or drop doesn't change with it; call again
  // to see the new state. An unknown table gives nullopt.
  std::optional<md::TableMetadata> table(const std::string& ns, const std::string& name) const {
    std::lock_guard l(lock_);
    auto it = tables_.find(ns + "\n" + name);
    if (it == tables_.end()) return std::nullopt;
    return it->second.metadata;
  }
  std::string metadata_location(const std::string& ns, const std::string& name) const {
    std::lock_guard l(lock_);
    auto it = tables_.find(ns + "\n" + name);
    return it == tables_.end() ? std::string() : it->second.metadata_location;
  }

 private:
  // The location is stored beside the metadata, not in it, so set-metadata-location changes it
  // without touching the metadata.
  struct Entry {
    md::TableMetadata metadata;
    std::string metadata_location;
  };
  using Response = LoopbackHttpServer::Response;

  static Response error(int status, const char* reason, const std::string& type) {
    return {status, reason, fmt::format(R"({{"error":{{"message":"{}","type":"{}","code":{}}}}})", type, type, status)};
  }
  // The location is serialized as a JSON string to get its quotes and escapes, while the metadata
  // is already JSON text and goes in as it is. The caller must hold lock_.
  std::string load_result(const Entry& e) const {
    return fmt::format(R"({{"metadata-location":{},"metadata":{}}})",
                       json::to_compact(json::Value(e.metadata_location)), vvj::to_json(e.metadata));
  }

  // Runs entirely under lock_, so concurrent requests are handled one after another. It must not
  // call the public accessors that lock, as std::mutex is not recursive.
  Response handle(const LoopbackHttpServer::Request& r) {
    std::lock_guard l(lock_);
    seen_.push_back({r.line, r.head, r.body});
    std::string method = r.line.substr(0, r.line.find(' '));
    // The path lies between the first and the last space. In "GET /v1/namespaces/db/tables
    // HTTP/1.1" the method takes 3 characters and the last space is at 28, so 28 - 3 - 1 = 24
    // characters are taken from position 4.
    std::string path = r.line.substr(method.size() + 1, r.line.rfind(' ') - method.size() - 1);
    if (path == "/v1/oauth/tokens") {
      ++token_requests_;
      std::string want =
          fmt::format("grant_type=client_credentials&client_id={}&client_secret={}", client_id_, secret_);
      // Only the start of the body is compared, so a scope after the secret is accepted. The
      // expected text holds the credentials unescaped, so tests need values that form encoding
      // leaves alone.
      if (method != "POST" || !r.body.starts_with(want)) return error(401, "Unauthorized", "NotAuthorizedException");
      // Each grant replaces the accepted token. The number is the request count, refusals
      // included: after tok-1 and one refusal the next token is tok-3.
      token_ = fmt::format("tok-{}", token_requests_.load());
      std::string lifetime = expires_in_ ? fmt::format(R"(,"expires_in":{})", *expires_in_) : "";
      return {200, "OK", fmt::format(R"({{"access_token":"{}","token_type":"bearer"{}}})", token_, lifetime)};
    }
    if (!secret_.empty() &&
        (r.head + "\r\n").find("\r\nAuthorization: Bearer " + token_ + "\r\n") == std::string::npos) {
      return error(401, "Unauthorized", "NotAuthorizedException");
    }
    // Comes after the token endpoint and the bearer check, so a client can still fetch a token
    // while its catalog requests fail.
    if (fail_status_ != 0) return error(fail_status_, "Internal Server Error", "ServerError");
    constexpr std::string_view kNs = "/v1/namespaces";
    if (!path.starts_with(kNs)) return error(404, "Not Found", "NoSuchPath");
    std::string rest = path.substr(kNs.size());
    if (rest.empty()) {
      if (method != "POST") return error(405, "Method Not Allowed", "BadRequest");
      json::Value body = json::parse(r.body);
      std::string ns = body.find("namespace")->as_array().at(0).as_string();
      if (!namespaces_.insert(ns).second) return error(409, "Conflict", "AlreadyExistsException");
      return {200, "OK", r.body};
    }
    // "/<ns>/tables" or "/<ns>/tables/<name>"
    auto t = rest.find("/tables");
    if (rest.front() != '/' || t == std::string::npos) return error(404, "Not Found", "NoSuchPath");
    std::string ns = rest.substr(1, t - 1);
    // 7 is the length of "/tables". For "/db/tables/events" t is 3, which gives the namespace "db"
    // and the tail "/events".
    std::string tail = rest.substr(t + 7);
    if (!namespaces_.contains(ns)) return error(404, "Not Found", "NoSuchNamespaceException");
    if (tail.empty()) {
      if (method == "GET") {
        std::string ids;
        for (const auto& [key, e] : tables_) {
          // The newline ends the namespace part of the key, so listing "db" doesn't pick up tables
          // of "db2".
          if (!key.starts_with(ns + "\n")) continue;
          ids += fmt::format(R"({}{{"namespace":["{}"],"name":"{}"}})", ids.empty() ? "" : ",", ns,
                             key.substr(ns.size() + 1));
        }
        return {200, "OK", fmt::format(R"({{"identifiers":[{}],"next-page-token":null}})", ids)};
      }
      if (method != "POST") return error(405, "Method Not Allowed", "BadRequest");
      json::Value body = json::parse(r.body);
      std::string name = body.find("name")->as_string();
      if (tables_.contains(ns + "\n" + name)) return error(409, "Conflict", "AlreadyExistsException");
      md::Schema schema = vvj::from_json<md::Schema>(json::to_compact(*body.find("schema")));
      std::string location =
          body.find("location") ? body.find("location")->as_string() : fmt::format("file:///warehouse/{}/{}", ns, name);
      Entry e;
      e.metadata = md::TableMetadata::create(2, "9a1b2c3d-0000-4000-8000-000000000001", location, std::move(schema),
                                             md::PartitionSpec{}, md::SortOrder{});
      e.metadata_location = location + "/metadata/v1.metadata.json";
      // The entry has been moved into the map, so the reply is built from the stored one and not
      // from e.
      auto& stored = tables_[ns + "\n" + name] = std::move(e);
      return {200, "OK", load_result(stored)};
    }
    if (tail.front() != '/') return error(404, "Not Found", "NoSuchPath");
    std::string key = ns + "\n" + tail.substr(1);
    auto it = tables_.find(key);
    if (it == tables_.end()) return error(404, "Not Found", "NoSuchTableException");
    if (method == "GET") return {200, "OK", load_result(it->second)};
    if (method == "DELETE") {
      tables_.erase(it);
      return {204, "No Content", ""};
    }
    json::Value body = json::parse(r.body);
    // Updates are applied in the order sent, straight to the stored entry. One that is refused
    // ends the request, and those before it stay applied.
    for (const auto& u : body.find("updates")->as_array()) {
      const std::string& action = u.find("action")->as_string();
      if (action == "add-snapshot") {
        it->second.metadata.add_snapshot(vvj::from_json<md::Snapshot>(json::to_compact(*u.find("snapshot"))));
      } else if (action == "set-current-snapshot") {
        std::int64_t id = 0;
        if (!u.find("snapshot-id")->get_int64(&id)) return error(400, "Bad Request", "BadRequestException");
        it->second.metadata.current_snapshot_id = id;
      } else if (action == "remove-snapshots") {
        // All ids are read before anything is erased, so a bad id leaves the snapshots as they
        // were. Ids that match no snapshot have no effect.
        std::set<std::int64_t> ids;
        for (const auto& v : u.find("snapshot-ids")->as_array()) {
          std::int64_t id = 0;
          if (!v.get_int64(&id)) return error(400, "Bad Request", "BadRequestException");
          ids.insert(id);
        }
        std::erase_if(it->second.metadata.snapshots, [&](const md::Snapshot& s) { return ids.contains(s.snapshot_id); });
      } else if (action == "set-metadata-location") {
        it->second.metadata_location = u.find("metadata-location")->as_string();
      } else {
        return error(400, "Bad Request", "BadRequestException");
      }
    }
    return {200, "OK", load_result(it->second)};
  }

  // Mutable so that the const accessors can lock it.
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
  std::set<std::string> namespaces_;
  // Keyed by namespace, newline, name; the map's order makes listings come out sorted by name
  // within a namespace.
  std::map<std::string, Entry> tables_;
  std::string client_id_, secret_, token_;
  std::optional<int> expires_in_;
  std::atomic<int> token_requests_{0};
  std::atomic<int> fail_status_{0};
  // Last: it starts serving once everything above exists and stops first.
  LoopbackHttpServer server_{[this](const LoopbackHttpServer::Request& r) { return handle(r); }};
};

}  // namespace rest_test
