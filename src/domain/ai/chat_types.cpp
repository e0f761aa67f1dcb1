/*
 * Converts message content blocks to and from JSON, and token counts, stop reasons and stream
 * events to JSON. A reader takes the "kind" text first, then the payload stored under the key that
 * kind calls for; events are tagged with "type" instead. Field access while reading goes through
 * one lookup that throws std::invalid_argument, so a bad block yields an error rather than a
 * partly filled value.
 */
#include "domain/ai/chat_types.hpp"

#include <stdexcept>

namespace korvanest::domain::ai {
namespace {

// Being noreturn lets the readers end with a call to it, after the last known variant, without a
// return value.
[[noreturn]] void fail(const std::string& why) { throw std::invalid_argument(why); }

// The value of a listed key; refuses a missing one. (A parsed object already
// holds one value per key; the count guards objects built by hand.)
const json& member(const json& object, std::string_view key) {
  if (!object.is_object()) fail("expected an object");
  std::size_t seen = 0;
  const json* found = nullptr;
  // Runs over the whole object instead of stopping at the first match, since a second match has to
  // be noticed. The result refers into the object, so it lives no longer than the object does.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) {
      ++seen;
      found = &it.value();
    }
  }
  if (seen == 0) fail("missing field `" + std::string(key) + "`");
  if (seen > 1) fail("duplicate field `" + std::string(key) + "`");
  return *found;
}

std::string string_member(const json& object, std::string_view key) {
  const json& v = member(object, key);
  // Nothing is converted: a numeric id such as 5 is refused, not turned into "5".
  if (!v.is_string()) fail("invalid type for `" + std::string(key) + "`: expected a string");
  return v.get<std::string>();
}

ToolUse tool_use_from_json(const json& v) {
  // Braced initialisation runs left to right, so a block lacking both id and name reports id. The
  // input may be any JSON value, null included, but its key must exist.
  return ToolUse{string_member(v, "id"), string_member(v, "name"), member(v, "input")};
}

ToolResult tool_result_from_json(const json& v) {
  ToolResult r;
  r.tool_use_id = string_member(v, "tool_use_id");
  r.content = tool_result_content_from_json(member(v, "content"));
  // The flag is required even though the struct has a default for it; leaving it out is an error,
  // not false.
  const json& flag = member(v, "is_error");
  if (!flag.is_boolean()) fail("invalid type for `is_error`: expected a boolean");
  r.is_error = flag.get<bool>();
  return r;
}

json tool_use_to_json(const ToolUse& u) { return json{{"id", u.id}, {"name", u.name}, {"input", u.input}}; }

}  // namespace

json tool_result_content_to_json(const ToolResultContent& c) {
  if (c.kind == ToolResultContent::Kind::Text) return json{{"kind", "text"}, {"text", c.text}};
  return json{{"kind", "json"}, {"json", c.value}};
}

ToolResultContent tool_result_content_from_json(const json& value) {
  const std::string kind = string_member(value, "kind");
  if (kind == "text") return ToolResultContent::of_text(string_member(value, "text"));
  if (kind == "json") return ToolResultContent::of_json(member(value, "json"));
  fail("unknown variant `" + kind + "`, expected `text` or `json`");
}

json content_block_to_json(const ContentBlock& block) {
  if (const auto* t = std::get_if<TextBlock>(&block)) return json{{"kind", "text"}, {"text", t->text}};
  if (const auto* u = std::get_if<ToolUse>(&block)) return json{{"kind", "tool_use"}, {"tool_use", tool_use_to_json(*u)}};
  // The last alternative is assumed here, so a new kind of block needs its own test above, or
  // std::get throws when one is written.
  const auto& r = std::get<ToolResult>(block);
  // The content inside carries its own kind, giving {"kind": "tool_result", "tool_result":
  // {"tool_use_id": "t1", "content": {"kind": "text", "text": "ok"}, "is_error": false}}.
  return json{{"kind", "tool_result"},
              {"tool_result",
               json{{"tool_use_id", r.tool_use_id},
                    {"content", tool_result_content_to_json(r.content)},
                    {"is_error", r.is_error}}}};
}

ContentBlock content_block_from_json(const json& value) {
  const std::string kind = string_member(value, "kind");
  if (kind == "text") return TextBlock{string_member(value, "text")};
  if (kind == "tool_use") return tool_use_from_json(member(value, "tool_use"));
  if (kind == "tool_result") return tool_result_from_json(member(value, "tool_result"));
  fail("unknown variant `" + kind + "`, expected one of `text`, `tool_use`, `tool_result`");
}

json token_usage_to_json(const TokenUsage& u) {
  return json{{"prompt_tokens", u.prompt_tokens},
              {"completion_tokens", u.completion_tokens},
              {"total_tokens", u.total_tokens}};
}

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::ToolUse: return "tool_use";
    case StopReason::StopSequence: return "stop_sequence";
    case StopReason::Cancelled: return "cancelled";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "end_turn";
}

json stream_event_to_json(const AssistantStreamEvent& event) {
  // One overload per event type; std::visit will not compile if an alternative is added to the
  // variant without one.
  struct Writer {
    json operator()(const TextDelta& e) const { return json{{"type", "delta"}, {"content", e.content}}; }
    json operator()(const ToolUseStart& e) const {
      return json{{"type", "tool_use_start"}, {"id", e.id}, {"name", e.name}};
    }
    json operator()(const ToolUseInputDelta& e) const {
      return json{{"type", "tool_use_input_delta"}, {"id", e.id}, {"partial_json", e.partial_json}};
    }
    json operator()(const ToolUseComplete& e) const {
      return json{{"type", "tool_use_complete"}, {"id", e.id}, {"name", e.name}, {"input", e.input}};
    }
    json operator()(const Done& e) const {
      json out{{"type", "done"}, {"message_id", e.message_id}};
      // Missing usage is written as null, while a missing stop reason leaves its key out: a bare
      // Done for "m1" gives type, message_id "m1" and usage null.
      out["usage"] = e.usage ? token_usage_to_json(*e.usage) : json(nullptr);
      if (e.stop_reason) out["stop_reason"] = stop_reason_name(*e.stop_reason);
      return out;
    }
    json operator()(const ErrorEvent& e) const { return json{{"type", "error"}, {"message", e.message}}; }
  };
  return std::visit(Writer{}, event);
}

}  // namespace korvanest::domain::ai
