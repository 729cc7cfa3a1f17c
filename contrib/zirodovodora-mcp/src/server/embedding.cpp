#include "server/embedding.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "server/text_util.h"

namespace zirodovodora_mcp::server {

namespace {

bool ollama_style(std::string_view url) {
  return url.find("ollama") != std::string_view::npos || url.ends_with("/api/embeddings");
}

std::optional<std::vector<float>> numbers(const json::Value* array) {
  if (array == nullptr || !array->is_array()) return std::nullopt;
  std::vector<float> out;
  for (const auto& e : array->as_array()) {
    if (e.is_number()) out.push_back(static_cast<float>(e.as_double()));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool embedding_service_set() {
  auto url = env_text("ROZU_EMBEDDING_URL");
  return url && !url->empty();
}

namespace {

// Posts `body` (built for the URL's style) and reads a vector from the answer.
template <class BuildBody>
std::optional<std::vector<float>> request(std::chrono::milliseconds limit, BuildBody&& build_body) {
  auto url = env_text("ROZU_EMBEDDING_URL");
  if (!url || url->empty()) return std::nullopt;
  std::string model = env_text("ROZU_EMBEDDING_MODEL").value_or("all-minilm");
  auto key = env_text("ROZU_EMBEDDING_API_KEY");
  // One request at a time, also when calls run side by side: the service is asked
  // in turn, never by overlapping requests.
  static std::mutex one_at_a_time;
  std::lock_guard turn(one_at_a_time);
  try {
    http::ClientOptions options;
    options.timeout = limit;
    options.connect_timeout = limit;
    http::Client client(options);
    http::Request req;
    req.method = "POST";
    req.url = *url;
    req.timeout = limit;
    req.headers.add("Content-Type", "application/json");
    if (key && !key->empty()) req.headers.add("Authorization", "Bearer " + *key);
    req.body = json::to_compact(build_body(ollama_style(*url), model));
    http::Response resp = client.send(req);
    if (resp.status < 200 || resp.status > 299) return std::nullopt;
    json::Value answer = json::parse(resp.body);
    if (!answer.is_object()) return std::nullopt;
    if (auto v = numbers(answer.find("embedding"))) return v;
    if (const json::Value* data = answer.find("data"); data && data->is_array() && !data->as_array().empty()) {
      const json::Value& first = data->as_array().front();
      if (first.is_object()) return numbers(first.find("embedding"));
    }
  } catch (const std::exception&) {
    // The service is optional: any failure of the exchange means no vector.
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<float>> fetch_embedding(std::string_view text) {
  return request(std::chrono::milliseconds(5000), [&](bool ollama, const std::string& model) {
    json::Value body;
    body["model"] = model;
    body[ollama ? "prompt" : "input"] = std::string(text);
    return body;
  });
}

std::optional<std::vector<float>> fetch_image_embedding(std::string_view base64) {
  return request(std::chrono::milliseconds(10000), [&](bool ollama, const std::string& model) {
    json::Value body;
    body["model"] = model;
    if (ollama) {
      body["images"] = json::Value(json::Array{json::Value(std::string(base64))});
      body["prompt"] = "";
    } else {
      body["input"] = std::string(base64);
    }
    return body;
  });
}

std::string vector_text(const std::vector<float>& vector) {
  std::string out = "[";
  char buf[128];
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out += ", ";
    auto r = std::to_chars(buf, buf + sizeof(buf), vector[i], std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return out + "]";
}

}  // namespace zirodovodora_mcp::server
