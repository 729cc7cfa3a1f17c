#pragma once

// The client of the optional outside embedding service (Ollama-style or
// OpenAI-style, chosen from ROZU_EMBEDDING_URL). Every failure gives no vector.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirodovodora_mcp::server {

// Whether an embedding service is named (ROZU_EMBEDDING_URL set and not empty).
bool embedding_service_set();
// One text; bounded by a 5-second limit on the whole exchange.
std::optional<std::vector<float>> fetch_embedding(std::string_view text);
// One image given as base64 text; bounded by 10 seconds.
std::optional<std::vector<float>> fetch_image_embedding(std::string_view base64);
// "[1, 0.5, -0.25]": each element in its shortest decimal form, never in exponent form.
std::string vector_text(const std::vector<float>& vector);

}  // namespace zirodovodora_mcp::server
