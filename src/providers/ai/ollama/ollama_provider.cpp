/*
 * Turns chat requests into Ollama's JSON and its replies into the domain's results or stream
 * events. Both streaming calls build a body with the converters and pass it to one private
 * coroutine, which posts it and feeds the reply line by line to OllamaLineParser. The parser emits
 * text and tool events as lines arrive and ends with a single Done, sent by the "done" line or by
 * the closing finish() call. The non-streaming calls send one request and read fields out of the
 * parsed reply. Lookups tolerate absent or mistyped members, so odd replies lose fields instead of
 * throwing.
 */
#include "providers/ai/ollama/ollama_provider.hpp"

#include <map>

#include "providers/ai/ai_errors.hpp"
#include "providers/ai/provider_http.hpp"

namespace korvanest::providers::ai {
namespace {

using http::HttpFailure;
using http::Method;

// Returns a pointer into the given object, valid only while that object lives unchanged. A
// non-object gives null just like a missing key, so callers may look inside a value before
// checking its kind.
const json* ollama_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Counts as 32 bits modulo 2^32; anything but a non-negative integer is 0.
std::uint32_t wrapped_count(const json& object, std::string_view key) {
  // For example 4294967297 becomes 1, while -5, 2.5, "7" and a missing member all become 0.
  const json* v = ollama_member(object, key);
  if (!v || !v->is_number_integer()) return 0;
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return 0;
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

// Text results pass through as they are; any other kind becomes its JSON text. dump() throws on
// strings that are not valid UTF-8, and such a result is sent as empty text so that the
// conversation can still go out.
std::string ollama_result_text(const dai::ToolResultContent& content) {
  if (content.kind == dai::ToolResultContent::Kind::Text) return content.text;
  try {
    return content.value.dump();
  } catch (const json::exception&) {
    return "";
  }
}

// Puts a blank line between the texts: "a" and "b" give "a\n\nb", and an empty list gives "".
std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "\n\n" : "") + texts[i];
  return out;
}

}  // namespace

json ollama_convert_text_messages(const std::vector<dai::ChatMessage>& messages) {
  json out = json::array();
  for (const auto& m : messages) out.push_back(json{{"role", m.role}, {"content", m.content}});
  return out;
}

// Flattens block messages into Ollama's message list, where each tool result is a message of its
// own, so one user message may become several or, with no text or result blocks, none.
json ollama_convert_messages_with_tools(const std::vector<dai::ChatMessage>& messages) {
  // A result block carries only the id of its call, so a first pass over the whole conversation
  // maps ids to tool names. If an id occurs twice, the later name wins.
  std::map<std::string, std::string> names;
  for (const auto& m : messages) {
    if (!m.blocks) continue;
    for (const auto& b : *m.blocks) {
      if (const auto* u = std::get_if<dai::ToolUse>(&b)) names[u->id] = u->name;
    }
  }
  json out = json::array();
  for (const auto& m : messages) {
    // Messages without blocks, and roles other than user and assistant, go out with their plain
    // content even if they have blocks.
    if (!m.blocks || (m.role != "user" && m.role != "assistant")) {
      out.push_back(json{{"role", m.role}, {"content", m.content}});
      continue;
    }
    std::vector<std::string> texts;
    if (m.role == "user") {
      for (const auto& b : *m.blocks) {
        if (const auto* r = std::get_if<dai::ToolResult>(&b)) {
          json tool{{"role", "tool"}, {"content", ollama_result_text(r->content)}};
          if (!r->tool_use_id.empty()) tool["tool_call_id"] = r->tool_use_id;
          if (auto it = names.find(r->tool_use_id); it != names.end()) tool["name"] = it->second;
          out.push_back(std::move(tool));
        } else if (const auto* t = std::get_if<dai::TextBlock>(&b)) {
          texts.push_back(t->text);
        }
      }
      // Text follows the tool results whatever the block order: text A, result R, text B gives a
      // tool message for R, then one user message "A\n\nB".
      if (!texts.empty()) out.push_back(json{{"role", "user"}, {"content", join(texts)}});
      continue;
    }
    json calls = json::array();
    for (const auto& b : *m.blocks) {
      if (const auto* t = std::get_if<dai::TextBlock>(&b)) texts.push_back(t->text);
      else if (const auto* u = std::get_if<dai::ToolUse>(&b))
        calls.push_back(json{{"function", json{{"name", u->name}, {"arguments", u->input}}}});
    }
    // An assistant turn is kept even when it has no text; its content is then "".
    json message{{"role", "assistant"}, {"content", join(texts)}};
    if (!calls.empty()) message["tool_calls"] = std::move(calls);
    out.push_back(std::move(message));
  }
  return out;
}

// "options" and "tools" appear only when there is something to put in them; a limit of 256 gives
// "options": {"num_predict": 256}.
json ollama_build_request_body(const std::string& model, json messages, bool stream,
                               std::optional<std::uint32_t> max_tokens, const std::vector<dai::ToolDefinition>& tools) {
  json body{{"model", model}, {"messages", std::move(messages)}, {"stream", stream}};
  if (max_tokens) body["options"] = json{{"num_predict", *max_tokens}};
  if (!tools.empty()) {
    json list = json::array();
    for (const auto& t : tools) {
      list.push_back(json{{"type", "function"},
                          {"function", json{{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}}}});
    }
    body["tools"] = std::move(list);
  }
  return body;
}

bool OllamaLineParser::handle_line(std::string_view line) {
  if (done_sent_) return false;
  if (line.empty()) return true;
  // With exceptions turned off, bad JSON comes back as a discarded value, and the line is skipped
  // without ending the stream.
  const json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return true;
  const json* done = ollama_member(value, "done");
  const bool is_done = done && done->is_boolean() && done->get<bool>();
  // Usage is stored before anything is emitted, but Done waits until the end of this method,
  // because the "done" line may itself carry text or tool calls that must reach the sink first.
  if (is_done) {
    const std::uint32_t prompt = wrapped_count(value, "prompt_eval_count");
    const std::uint32_t completion = wrapped_count(value, "eval_count");
    // Two zero counts leave usage_ unset, so Done then reports no usage instead of zeros.
    if (prompt != 0 || completion != 0) usage_ = dai::TokenUsage{prompt, completion, prompt + completion};
  }
  if (const json* message = ollama_member(value, "message"); message && message->is_object()) {
    if (const json* content = ollama_member(*message, "content");
        content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      sink_(dai::TextDelta{content->get<std::string>()});
    }
    if (const json* calls = ollama_member(*message, "tool_calls"); calls && calls->is_array()) {
      for (const auto& entry : *calls) {
        const json* function = ollama_member(entry, "function");
        const json* name = function ? ollama_member(*function, "name") : nullptr;
        // A call without a non-empty string name is passed over and does not count towards the
        // stop reason.
        if (!function || !function->is_object() || !name || !name->is_string() ||
            name->get_ref<const std::string&>().empty()) {
          continue;
        }
        json input = json::object();
        // Arguments are taken as whatever JSON value arrives; a missing member leaves an empty
        // object.
        if (const json* args = ollama_member(*function, "arguments")) input = *args;
        std::string id;
        // A call without a string id gets "call_1", "call_2" and so on, numbered across the whole
        // reply, so that its start, delta and complete events share an id.
        if (const json* i = ollama_member(entry, "id"); i && i->is_string()) id = i->get<std::string>();
        else id = "call_" + std::to_string(++call_counter_);
        saw_tool_calls_ = true;
        const std::string n = name->get<std::string>();
        sink_(dai::ToolUseStart{id, n});
        // The arguments arrive whole, so a single delta carries all of them. It is left out for
        // "{}", and Complete still delivers the object. The dump must come before input is moved
        // away.
        const std::string text = input.dump();
        if (!text.empty() && text != "{}") sink_(dai::ToolUseInputDelta{id, text});
        sink_(dai::ToolUseComplete{id, n, std::move(input)});
      }
    }
  }
  if (is_done) {
    finish();
    return false;
  }
  return true;
}

void OllamaLineParser::finish() {
  if (done_sent_) return;
  done_sent_ = true;
  sink_(dai::Done{"", usage_, saw_tool_calls_ ? dai::StopReason::ToolUse : dai::StopReason::EndTurn});
}

Task<void> OllamaProvider::stream(json body, dai::StreamEventSink sink) const {
  auto r = client_.request(Method::Post, base_url_ + "/api/chat");
  r.json_body(body);
  OllamaLineParser parser(sink);
  // An unterminated last line is dropped.
  co_await stream_into(client_, std::move(r), parser);
  // Does nothing if a "done" line has already ended the reply; otherwise it sends Done for a body
  // that stopped without one.
  parser.finish();
}

Task<void> OllamaProvider::stream_chat(std::vector<dai::ChatMessage> messages, std::string model,
                                       std::optional<std::uint32_t> max_tokens, dai::StreamEventSink sink) const {
  co_await stream(ollama_build_request_body(model, ollama_convert_text_messages(messages), true, max_tokens, {}),
                  std::move(sink));
}

Task<void> OllamaProvider::stream_chat_with_tools(std::vector<dai::ChatMessage> messages, std::string model,
                                                  std::optional<std::uint32_t> max_tokens,
                                                  std::vector<dai::ToolDefinition> tools,
                                                  dai::StreamEventSink sink) const {
  co_await stream(ollama_build_request_body(model, ollama_convert_messages_with_tools(messages), true, max_tokens, tools),
                  std::move(sink));
}

Task<dai::CompletionResult> OllamaProvider::complete(std::vector<dai::ChatMessage> messages, std::string model,
                                                     std::optional<std::uint32_t> max_tokens) const {
  auto r = client_.request(Method::Post, base_url_ + "/api/chat");
  r.json_body(ollama_build_request_body(model, ollama_convert_text_messages(messages), false, max_tokens, {}));
  auto response = co_await send_or_fail(client_, std::move(r));
  if (!response.is_success()) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_003, "Request failed: " + text);
  }
  const json reply = co_await body_json_or_fail(response);
  dai::CompletionResult result;
  // This is the model that was asked for, not one read from the reply.
  result.model = model;
  if (const json* message = ollama_member(reply, "message")) {
    if (const json* c = ollama_member(*message, "content"); c && c->is_string()) result.content = c->get<std::string>();
  }
  const std::uint32_t prompt = wrapped_count(reply, "prompt_eval_count");
  const std::uint32_t completion = wrapped_count(reply, "eval_count");
  // Unlike the streamed path, usage is set even when both counts are zero.
  result.usage = dai::TokenUsage{prompt, completion, prompt + completion};
  co_return result;
}

Task<std::vector<std::string>> OllamaProvider::list_models() const {
  auto response = co_await send_or_fail(client_, client_.request(Method::Get, base_url_ + "/api/tags"));
  // An error status gives an empty list here, where complete() throws.
  if (!response.is_success()) co_return std::vector<std::string>{};
  const json reply = co_await body_json_or_fail(response);
  std::vector<std::string> out;
  if (const json* models = ollama_member(reply, "models"); models && models->is_array()) {
    for (const auto& m : *models) {
      if (const json* name = ollama_member(m, "name"); name && name->is_string()) out.push_back(name->get<std::string>());
    }
  }
  co_return out;
}

Task<dai::ProviderTestResult> OllamaProvider::check_connection() const {
  const auto start = std::chrono::steady_clock::now();
  dai::ProviderTestResult result;
  std::optional<http::HttpResponse> response;
  try {
    // Calls send() directly so that a connection failure is caught here and reported in the
    // result; response then stays empty.
    response.emplace(co_await client_.send(client_.request(Method::Get, base_url_ + "/api/tags")));
  } catch (const HttpFailure& e) {
    result.error = std::string("Cannot connect to Ollama: ") + e.what();
  }
  // Taken before the status is looked at, so failed attempts are timed too.
  result.response_time_ms = dai::elapsed_ms(start);
  if (!response) co_return result;
  if (!response->is_success()) {
    result.error = "Ollama server returned error";
    co_return result;
  }
  result.success = true;
  co_return result;
}

}  // namespace korvanest::providers::ai
