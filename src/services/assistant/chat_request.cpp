/*
 * Turns the JSON argument of a chat turn into a ChatRequest and a ChatResponse back into JSON.
 * Fields are looked up by member and checked for type by text_member or a dedicated reader, and
 * the first field that fails ends the parse with an exception, so no half-filled request gets out.
 */
#include "services/assistant/chat_request.hpp"

#include <limits>
#include <stdexcept>

namespace korvanest::services::assistant {
namespace {

// With `required` set it throws on a missing key and so never answers nullptr, which lets callers
// dereference it directly. A null under a required key is passed on, and text_member then refuses
// it as a non-string. The pointer refers into `object` and lives no longer than it.
const json* member(const json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end() || (!required && it->is_null())) {
    if (required) throw std::invalid_argument(std::string("missing field `") + key + "`");
    return nullptr;
  }
  return &*it;
}

std::string text_member(const json& v, const char* key) {
  if (!v.is_string()) throw std::invalid_argument(std::string("invalid type for `") + key + "`: expected a string");
  return v.get<std::string>();
}

std::optional<std::string> optional_text(const json& object, const char* key) {
  const json* v = member(object, key, false);
  if (!v) return std::nullopt;
  return text_member(*v, key);
}

}  // namespace

ChatRequest chat_request_from_json(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("invalid type: expected struct ChatRequest");
  ChatRequest r;
  r.stream_id = text_member(*member(value, "stream_id", true), "stream_id");
  r.provider_type = domain::ai::provider_type_from_json(*member(value, "provider_type", true));
  r.model = text_member(*member(value, "model", true), "model");
  r.message = text_member(*member(value, "message", true), "message");
  r.conversation_id = optional_text(value, "conversation_id");
  r.provider_config_id = optional_text(value, "provider_config_id");
  r.system_prompt = optional_text(value, "system_prompt");
  r.connection_id = optional_text(value, "connection_id");
  r.database = optional_text(value, "database");
  if (const json* c = member(value, "context", false)) r.context = schema_context_from_json(*c);
  if (const json* m = member(value, "max_tokens", false)) {
    // The range is checked at 64 bits before narrowing: 4294967296 would otherwise become 0.
    // Negative and fractional numbers fail the unsigned test.
    if (!m->is_number_unsigned() || m->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("invalid value for `max_tokens`: expected u32");
    }
    r.max_tokens = m->get<std::uint32_t>();
  }
  return r;
}

json chat_response_to_json(const ChatResponse& r) {
  // The "usage" key is present even without usage, with null as its value.
  return json{{"conversation_id", r.conversation_id},
              {"message_id", r.message_id},
              {"content", r.content},
              {"model", r.model},
              {"usage", r.usage ? domain::ai::token_usage_to_json(*r.usage) : json(nullptr)}};
}

}  // namespace korvanest::services::assistant
