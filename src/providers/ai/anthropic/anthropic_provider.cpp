/*
 * Turns chat messages into Anthropic Messages API requests and turns the replies back into domain
 * results or stream events. Streaming calls convert the messages, build the body, and let
 * stream_into feed the reply to an AnthropicSseParser, which calls the sink as events come in.
 * One-shot completion, model listing and the connection check send their own requests and read a
 * whole reply. Completion and listing throw AI errors on a bad status, while the connection check
 * reports it in its result. The parser gathers usage, stop reason and message id across events and
 * hands them over at message_stop.
 */
#include "providers/ai/anthropic/anthropic_provider.hpp"

#include "providers/ai/ai_errors.hpp"
#include "providers/ai/provider_http.hpp"

namespace korvanest::providers::ai {
namespace {

using http::HttpFailure;
using http::Method;

// Structured results are sent as compact JSON text. dump() throws on strings that are not valid
// UTF-8, and the placeholder then stands in so that one bad result does not fail the whole
// request.
std::string anthropic_result_text(const dai::ToolResultContent& content) {
  if (content.kind == dai::ToolResultContent::Kind::Text) return content.text;
  try {
    return content.value.dump();
  } catch (const json::exception&) {
    return "<unserialisable>";
  }
}

json block_to_anthropic(const dai::ContentBlock& block) {
  if (const auto* t = std::get_if<dai::TextBlock>(&block)) return json{{"type", "text"}, {"text", t->text}};
  if (const auto* u = std::get_if<dai::ToolUse>(&block)) {
    return json{{"type", "tool_use"}, {"id", u->id}, {"name", u->name}, {"input", u->input}};
  }
  // Anything that is neither text nor a tool use must be a tool result here; std::get throws
  // std::bad_variant_access if the variant gains an alternative without a branch above.
  const auto& r = std::get<dai::ToolResult>(block);
  return json{{"type", "tool_result"},
              {"tool_use_id", r.tool_use_id},
              {"content", anthropic_result_text(r.content)},
              {"is_error", r.is_error}};
}

// The pointer refers into the given object, so it is valid only while that object lives unchanged.
// A non-object yields null, which lets callers chain lookups without checking each level.
const json* anthropic_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_or_empty(const json& object, std::string_view key) {
  const json* v = anthropic_member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Keeps "absent" apart from "zero", which merge_usage relies on to leave earlier counts alone.
// Negative or non-integer values count as absent.
std::optional<std::uint32_t> optional_count(const json& object, std::string_view key) {
  const json* v = anthropic_member(object, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());  // low 32 bits
}

// A missing, negative or non-integer index is read as 0, so such events all address block 0.
std::uint64_t block_index(const json& event) {
  const json* v = anthropic_member(event, "index");
  if (!v || !v->is_number_integer()) return 0;
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return 0;
  return v->get<std::uint64_t>();
}

std::optional<dai::StopReason> map_stop_reason(std::string_view reason) {
  if (reason == "end_turn") return dai::StopReason::EndTurn;
  if (reason == "max_tokens") return dai::StopReason::MaxTokens;
  if (reason == "tool_use") return dai::StopReason::ToolUse;
  if (reason == "stop_sequence") return dai::StopReason::StopSequence;
  return std::nullopt;
}

}  // namespace

// System messages leave the list because the API takes the system prompt as a separate top-level
// member. For system A, user, system B the result is one user message and the prompt B. The other
// messages keep their order.
AnthropicMessages anthropic_convert_messages(const std::vector<dai::ChatMessage>& messages) {
  AnthropicMessages out;
  for (const auto& m : messages) {
    if (m.role == "system") {
      out.system = m.content;
      continue;
    }
    json content;
    // Blocks take precedence: once they are present, even as an empty list, the plain content of
    // the message is not sent.
    if (!m.blocks) {
      content = m.content;
    } else {
      content = json::array();
      for (const auto& b : *m.blocks) content.push_back(block_to_anthropic(b));
    }
    out.messages.push_back(json{{"role", m.role}, {"content", std::move(content)}});
  }
  return out;
}

json anthropic_build_request_body(const std::string& model, AnthropicMessages converted,
                                  std::optional<std::uint32_t> max_tokens,
                                  const std::vector<dai::ToolDefinition>& tools) {
  // The API requires max_tokens, so a default fills in when the caller gives none. Moving the
  // messages out leaves converted.system intact for the next step.
  json body{{"model", model},
            {"messages", std::move(converted.messages)},
            {"max_tokens", max_tokens.value_or(kAnthropicDefaultMaxTokens)},
            {"stream", true}};
  if (converted.system) body["system"] = *converted.system;
  if (!tools.empty()) {
    json list = json::array();
    for (const auto& t : tools) {
      list.push_back(json{{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
    }
    body["tools"] = std::move(list);
  }
  return body;
}

// Usage comes in parts over one stream, so a count missing from this part keeps its earlier value.
// If message_start gives input 25 and output 1, and message_delta later gives only output 40, the
// result is 25, 40 and a total of 65. New counts replace old ones; they are not added up.
void AnthropicSseParser::merge_usage(const json& usage) {
  if (!usage.is_object()) return;
  const auto input = optional_count(usage, "input_tokens");
  const auto output = optional_count(usage, "output_tokens");
  if (!input && !output) return;
  dai::TokenUsage u;
  u.prompt_tokens = input ? *input : (usage_ ? usage_->prompt_tokens : 0);
  u.completion_tokens = output ? *output : (usage_ ? usage_->completion_tokens : 0);
  u.total_tokens = u.prompt_tokens + u.completion_tokens;
  usage_ = u;
}

void AnthropicSseParser::handle_line(std::string_view line) {
  // Only data lines matter, since the JSON carries its own type; event names, blank lines and
  // comments are skipped. The size check also covers the substr(6) below.
  if (line.size() < 6 || line.rfind("data: ", 0) != 0) return;
  // With exceptions switched off, malformed JSON gives a discarded value, and the line is dropped
  // without ending the stream.
  const json event = json::parse(line.substr(6), nullptr, false);
  if (event.is_discarded() || !event.is_object()) return;
  const std::string type = string_or_empty(event, "type");
  if (type == "message_start") {
    if (const json* message = anthropic_member(event, "message")) {
      if (const json* id = anthropic_member(*message, "id"); id && id->is_string()) message_id_ = id->get<std::string>();
      if (const json* usage = anthropic_member(*message, "usage")) merge_usage(*usage);
    }
  } else if (type == "content_block_start") {
    const json* block = anthropic_member(event, "content_block");
    // Text blocks need no entry in open_, because their deltas go straight to the sink.
    if (!block || string_or_empty(*block, "type") != "tool_use") return;
    PendingToolUse pending{string_or_empty(*block, "id"), string_or_empty(*block, "name"), {}};
    const std::uint64_t index = block_index(event);
    // Keeps at most one open entry per index, so a restarted index does not mix its input with
    // fragments of the earlier block.
    std::erase_if(open_, [&](const auto& p) { return p.first == index; });
    open_.emplace_back(index, pending);
    sink_(dai::ToolUseStart{pending.id, pending.name});
  } else if (type == "content_block_delta") {
    const json* delta = anthropic_member(event, "delta");
    if (!delta) return;
    const std::string delta_type = string_or_empty(*delta, "type");
    if (delta_type == "text_delta") {
      const std::string text = string_or_empty(*delta, "text");
      if (!text.empty()) sink_(dai::TextDelta{text});
    } else if (delta_type == "input_json_delta") {
      const json* fragment = anthropic_member(*delta, "partial_json");
      if (!fragment || !fragment->is_string()) return;
      const std::uint64_t index = block_index(event);
      for (auto& [i, pending] : open_) {
        if (i != index) continue;
        // Fragments may be cut anywhere in the JSON, so they are only joined here and parsed at
        // content_block_stop. For example {"a" followed by :1} is valid only once joined. A
        // fragment for an index that is not open is ignored.
        pending.input_json += fragment->get_ref<const std::string&>();
        sink_(dai::ToolUseInputDelta{pending.id, fragment->get<std::string>()});
      }
    }
  } else if (type == "content_block_stop") {
    const std::uint64_t index = block_index(event);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->first != index) continue;
      // The entry is moved out before erase destroys it. Erasing also invalidates the iterator, so
      // the loop must break afterwards.
      PendingToolUse pending = std::move(it->second);
      open_.erase(it);
      // A tool called without arguments sends no fragments and gets an empty object; text that
      // does not parse gives the same.
      json input = json::object();
      if (!pending.input_json.empty()) {
        json parsed = json::parse(pending.input_json, nullptr, false);
        if (!parsed.is_discarded()) input = std::move(parsed);
      }
      sink_(dai::ToolUseComplete{pending.id, pending.name, std::move(input)});
      break;
    }
  } else if (type == "message_delta") {
    if (const json* delta = anthropic_member(event, "delta")) {
      if (const json* reason = anthropic_member(*delta, "stop_reason"); reason && reason->is_string()) {
        // A reason that map_stop_reason does not know clears any value stored before.
        stop_reason_ = map_stop_reason(reason->get_ref<const std::string&>());
      }
    }
    if (const json* usage = anthropic_member(event, "usage")) merge_usage(*usage);
  } else if (type == "message_stop") {
    // Done is sent only here, so it carries whatever usage and stop reason earlier events left.
    // The state is not reset, hence one parser per reply.
    sink_(dai::Done{message_id_.value_or(""), usage_, stop_reason_});
  }
}

http::HttpRequest AnthropicProvider::post(const json& body) const {
  auto request = provider_request(client_, Method::Post, base_url_ + "/v1/messages",
                                  {{"x-api-key", api_key_},
                                   {"anthropic-version", std::string(kAnthropicVersion)},
                                   {"content-type", "application/json"}});
  request.json_body(body);
  return request;
}

Task<void> AnthropicProvider::stream_chat_with_tools(std::vector<dai::ChatMessage> messages, std::string model,
                                                     std::optional<std::uint32_t> max_tokens,
                                                     std::vector<dai::ToolDefinition> tools,
                                                     dai::StreamEventSink sink) const {
  const json body = anthropic_build_request_body(model, anthropic_convert_messages(messages), max_tokens, tools);
  // The parser keeps a reference to sink, which is a by-value parameter and so lives in this
  // coroutine's frame until the stream has ended.
  AnthropicSseParser parser(sink);
  co_await stream_into(client_, post(body), parser);
}

Task<void> AnthropicProvider::stream_chat(std::vector<dai::ChatMessage> messages, std::string model,
                                          std::optional<std::uint32_t> max_tokens, dai::StreamEventSink sink) const {
  // The empty tool list makes the body builder leave out the tools member altogether.
  co_await stream_chat_with_tools(std::move(messages), std::move(model), max_tokens, {}, std::move(sink));
}

Task<dai::CompletionResult> AnthropicProvider::complete(std::vector<dai::ChatMessage> messages, std::string model,
                                                        std::optional<std::uint32_t> max_tokens) const {
  AnthropicMessages converted = anthropic_convert_messages(messages);
  // Built separately from the streaming body, which sets stream to true; this call expects a
  // single JSON reply.
  json body{{"model", model},
            {"messages", std::move(converted.messages)},
            {"max_tokens", max_tokens.value_or(kAnthropicDefaultMaxTokens)}};
  if (converted.system) body["system"] = *converted.system;
  auto response = co_await send_or_fail(client_, post(body));
  // A rejected key gets its own error code, apart from the AI_003 used for other failing statuses.
  if (response.status() == 401) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_002, "Authentication failed: " + text);
  }
  if (!response.is_success()) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_003, "Request failed (" + http::status_text(response.status()) + "): " + text);
  }
  const json reply = co_await body_json_or_fail(response);
  dai::CompletionResult result;
  result.model = model;
  // Only the first content block is read. If it has no text member, or the list is empty, the
  // result has empty content rather than an error.
  if (const json* content = anthropic_member(reply, "content"); content && content->is_array() && !content->empty()) {
    result.content = string_or_empty((*content)[0], "text");
  }
  if (const json* usage = anthropic_member(reply, "usage")) {
    // The total is summed from the two counts, not read from the reply.
    dai::TokenUsage u{count_member(*usage, "input_tokens"), count_member(*usage, "output_tokens"), 0};
    u.total_tokens = u.prompt_tokens + u.completion_tokens;
    result.usage = u;
  }
  co_return result;
}

Task<std::vector<std::string>> AnthropicProvider::list_models() const {
  auto request = provider_request(client_, Method::Get, base_url_ + "/v1/models?limit=1000",
                                  {{"x-api-key", api_key_}, {"anthropic-version", std::string(kAnthropicVersion)}});
  auto response = co_await send_or_fail(client_, std::move(request));
  if (!response.is_success()) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_003, "Failed to list Anthropic models: " + text);
  }
  const json reply = co_await body_json_or_fail(response);
  std::vector<std::string> out;
  // Entries without a string id are skipped, and a reply without a data array gives an empty list.
  if (const json* data = anthropic_member(reply, "data"); data && data->is_array()) {
    for (const auto& m : *data) {
      if (const json* id = anthropic_member(m, "id"); id && id->is_string()) out.push_back(id->get<std::string>());
    }
  }
  co_return out;
}

Task<dai::ProviderTestResult> AnthropicProvider::check_connection() const {
  const auto start = std::chrono::steady_clock::now();
  // One output token is enough to prove that key, address and model work.
  const json body{{"model", kAnthropicTestModel},
                  {"max_tokens", 1},
                  {"messages", json::array({json{{"role", "user"}, {"content", "hi"}}})}};
  dai::ProviderTestResult result;
  // Declared outside the try so that it outlives it; it stays empty when the request never got a
  // response.
  std::optional<http::HttpResponse> response;
  try {
    response.emplace(co_await client_.send(post(body)));
  } catch (const HttpFailure& e) {
    result.error = e.what();
  }
  // Taken before any error body is read, so the time covers the request up to its response, or up
  // to the transport failure.
  result.response_time_ms = dai::elapsed_ms(start);
  if (!response) co_return result;
  if (response->is_success()) {
    result.success = true;
    co_return result;
  }
  result.error = first_chars(co_await body_text_or_empty(*response), 200);
  co_return result;
}

}  // namespace korvanest::providers::ai
