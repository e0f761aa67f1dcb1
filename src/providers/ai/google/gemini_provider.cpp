/*
 * Turns chat messages into Gemini request bodies, and Gemini replies into the stream events and
 * results the rest of the program works with. The two chat entry points build a body with the
 * converters and pass it to stream(), where a GeminiSseParser sends text and tool events to the
 * sink and finish() closes a successful stream with Done. complete() uses the same body builder
 * for a single reply read as a whole. System messages travel apart from the turns: the converters
 * skip them and gemini_system_instruction() picks one up, so both work on the same message list.
 */
#include "providers/ai/google/gemini_provider.hpp"

#include <map>

#include "providers/ai/ai_errors.hpp"
#include "providers/ai/provider_http.hpp"

namespace korvanest::providers::ai {
namespace {

using http::HttpFailure;
using http::Method;

// Lets callers walk a reply of unknown shape without exceptions: a value that is not an object and
// a missing key both give nullptr. A key present with JSON null gives a pointer to that null, so
// callers still test the type. The pointer points into `object` and must not outlive it.
const json* gemini_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string role_of(const std::string& role) { return role == "assistant" ? "model" : role; }

// Gemini takes a function's response as a JSON object. An object result passes unchanged; text and
// other values are wrapped, so the array [1,2] becomes {"result":[1,2]}.
json function_response(const dai::ToolResult& r) {
  if (r.content.kind == dai::ToolResultContent::Kind::Text) return json{{"result", r.content.text}};
  if (r.content.value.is_object()) return r.content.value;
  return json{{"result", r.content.value}};
}

// dump() throws on strings that are not valid UTF-8. "{}" is the fallback because function_call()
// sends no input delta for it, so the stream goes on.
std::string compact_or_braces(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return "{}";
  }
}

}  // namespace

// Works in two passes, because a tool result carries just the id of its call while Gemini also
// wants the function's name. The first pass maps ids to names over the whole conversation, the
// second builds the turns. With a ToolUse of id "c1" and name "search", a later result for "c1" is
// sent with the name "search"; a result whose id is unknown gets an empty name.
json gemini_convert_messages_with_tools(const std::vector<dai::ChatMessage>& messages) {
  std::map<std::string, std::string> names;
  for (const auto& m : messages) {
    if (!m.blocks) continue;
    for (const auto& b : *m.blocks) {
      if (const auto* u = std::get_if<dai::ToolUse>(&b)) names[u->id] = u->name;
    }
  }
  json contents = json::array();
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    json parts = json::array();
    if (!m.blocks) {
      // A message without blocks keeps its text even when empty, unlike the text blocks below,
      // which are dropped when empty.
      parts.push_back(json{{"text", m.content}});
    } else {
      for (const auto& b : *m.blocks) {
        if (const auto* t = std::get_if<dai::TextBlock>(&b)) {
          if (!t->text.empty()) parts.push_back(json{{"text", t->text}});
        } else if (const auto* u = std::get_if<dai::ToolUse>(&b)) {
          json call{{"name", u->name}, {"args", u->input}};
          // The id is optional in both directions: it is left out when empty rather than sent as
          // an empty string.
          if (!u->id.empty()) call["id"] = u->id;
          parts.push_back(json{{"functionCall", std::move(call)}});
        } else {
          const auto& r = std::get<dai::ToolResult>(b);
          auto it = names.find(r.tool_use_id);
          json response{{"name", it == names.end() ? "" : it->second}, {"response", function_response(r)}};
          if (!r.tool_use_id.empty()) response["id"] = r.tool_use_id;
          parts.push_back(json{{"functionResponse", std::move(response)}});
        }
      }
      // Blocks that were all empty text leave no parts, and such a turn is dropped whole instead
      // of being sent with an empty array.
      if (parts.empty()) continue;
    }
    contents.push_back(json{{"role", role_of(m.role)}, {"parts", std::move(parts)}});
  }
  return contents;
}

// Reads `content` and ignores `blocks`, so tool calls and their results do not reach a request
// built here. Conversations with tools go through gemini_convert_messages_with_tools().
json gemini_convert_text_messages(const std::vector<dai::ChatMessage>& messages) {
  json contents = json::array();
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    contents.push_back(json{{"role", role_of(m.role)}, {"parts", json::array({json{{"text", m.content}}})}});
  }
  return contents;
}

// Takes the first system message and stops there. Without one it returns nullopt, and the body
// then has no systemInstruction key at all.
std::optional<json> gemini_system_instruction(const std::vector<dai::ChatMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role == "system") return json{{"parts", json::array({json{{"text", m.content}}})}};
  }
  return std::nullopt;
}

// Optional settings are left out when unset, never sent as null. A max_tokens of 0 counts as set
// and is sent as 0.
json gemini_build_request_body(json contents, std::optional<json> system, std::optional<std::uint32_t> max_tokens,
                               const std::vector<dai::ToolDefinition>& tools) {
  json body{{"contents", std::move(contents)}};
  if (system) body["systemInstruction"] = std::move(*system);
  if (max_tokens) body["generationConfig"] = json{{"maxOutputTokens", *max_tokens}};
  if (!tools.empty()) {
    json declarations = json::array();
    for (const auto& t : tools) {
      declarations.push_back(json{{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}});
    }
    // All declarations share one entry of the tools array; there is not one entry per tool.
    body["tools"] = json::array({json{{"functionDeclarations", std::move(declarations)}}});
  }
  return body;
}

std::optional<std::string> gemini_model_name_filter(const std::string& name) {
  std::string n = name;
  // The 7 is the length of "models/". So "models/gemini-1.5-pro" gives "gemini-1.5-pro", while a
  // name that does not go on with "gemini" after the prefix gives nullopt.
  if (n.size() >= 7 && n.rfind("models/", 0) == 0) n = n.substr(7);
  if (n.rfind("gemini", 0) != 0) return std::nullopt;
  return n;
}

// Gemini sends a call's arguments in one piece, so start, input and completion are emitted
// together, in that order and under one id. Malformed fields do not stop the call: a missing name
// stays empty and missing args become an empty object.
void GeminiSseParser::function_call(const json& call) {
  saw_function_call_ = true;
  std::string name;
  json input = json::object();
  std::optional<std::string> id;
  if (call.is_object()) {
    if (const json* n = gemini_member(call, "name"); n && n->is_string()) name = n->get<std::string>();
    if (const json* a = gemini_member(call, "args")) input = *a;
    if (const json* i = gemini_member(call, "id"); i && i->is_string()) id = i->get<std::string>();
  }
  // Without an id from the service one is made up from the counter, "call_1" first, so that the
  // events of this call and its later result can be matched.
  if (!id) id = "call_" + std::to_string(++call_counter_);
  sink_(dai::ToolUseStart{*id, name});
  // The text is made before `input` is moved into the Complete event. Empty arguments give "{}"
  // and no delta, so a listener must also accept a Start followed straight by Complete.
  const std::string text = compact_or_braces(input);
  if (!text.empty() && text != "{}") sink_(dai::ToolUseInputDelta{*id, text});
  sink_(dai::ToolUseComplete{*id, name, std::move(input)});
}

// Takes one line of the event stream, without needing its neighbours. Blank lines, comments and
// other fields are skipped, as is a payload that does not parse: the `false` makes parse() return
// a discarded value instead of throwing. The parts become events at once, while id, usage and
// finish reason are stored for finish().
void GeminiSseParser::handle_line(std::string_view line) {
  if (line.size() < 6 || line.rfind("data: ", 0) != 0) return;
  const json chunk = json::parse(line.substr(6), nullptr, false);
  if (chunk.is_discarded()) return;
  // The first response id is kept, whereas usage and finish reason are overwritten by later
  // chunks, so Done reports the last ones seen.
  if (!response_id_) {
    if (const json* id = gemini_member(chunk, "responseId"); id && id->is_string()) response_id_ = id->get<std::string>();
  }
  if (const json* usage = gemini_member(chunk, "usageMetadata"); usage && usage->is_object()) {
    usage_ = dai::TokenUsage{count_member(*usage, "promptTokenCount"), count_member(*usage, "candidatesTokenCount"),
                             count_member(*usage, "totalTokenCount")};
  }
  const json* candidates = gemini_member(chunk, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) return;
  const json& candidate = (*candidates)[0];
  if (const json* content = gemini_member(candidate, "content")) {
    if (const json* parts = gemini_member(*content, "parts"); parts && parts->is_array()) {
      for (const auto& part : *parts) {
        // Text and function call are tested separately, so a part holding both yields the text
        // first and then the call.
        if (const json* text = gemini_member(part, "text"); text && text->is_string() && !text->get_ref<const std::string&>().empty()) {
          sink_(dai::TextDelta{text->get<std::string>()});
        }
        if (const json* call = gemini_member(part, "functionCall")) function_call(*call);
      }
    }
  }
  if (const json* reason = gemini_member(candidate, "finishReason"); reason && reason->is_string()) {
    finish_reason_ = reason->get<std::string>();
  }
}

// Sends the closing Done once; a second call does nothing. A function call outranks the finish
// reason, because Gemini reports "STOP" for those turns too. With no call, "MAX_TOKENS" maps to
// MaxTokens and other reasons to EndTurn; with no reason at all the stop reason stays unset.
void GeminiSseParser::finish() {
  if (done_sent_) return;
  done_sent_ = true;
  std::optional<dai::StopReason> stop;
  if (saw_function_call_) stop = dai::StopReason::ToolUse;
  else if (finish_reason_) stop = *finish_reason_ == "MAX_TOKENS" ? dai::StopReason::MaxTokens : dai::StopReason::EndTurn;
  sink_(dai::Done{response_id_.value_or(""), usage_, stop});
}

http::HttpRequest GeminiProvider::request(Method method, const std::string& path) const {
  return provider_request(client_, method, root_ + path, {{"x-goog-api-key", api_key_}});
}

std::string GeminiProvider::mask(std::string text) const {
  // An empty key must leave here: find("") matches at position 0 every time and the loop would not
  // end.
  if (api_key_.empty()) return text;
  for (std::size_t at; (at = text.find(api_key_)) != std::string::npos;) text.replace(at, api_key_.size(), "***");
  return text;
}

// The parser refers to the `sink` parameter, which lives in this coroutine's frame until the
// stream is over. An AppError from the transfer is thrown again as AI_005 with the key masked.
Task<void> GeminiProvider::stream(json body, std::string model, dai::StreamEventSink sink) const {
  auto r = request(Method::Post, "/v1beta/models/" + model + ":streamGenerateContent?alt=sse");
  r.json_body(body);
  GeminiSseParser parser(sink);
  std::optional<AppError> failure;
  try {
    co_await stream_into(client_, std::move(r), parser);
  } catch (const AppError& e) {
    failure = AppError(ErrorCode::AI_005, mask(e.message()));
  }
  if (failure) throw *failure;
  // Reached on success alone, so a failed stream ends with the exception and without a Done from
  // here, even if some text was already sent.
  parser.finish();
}

Task<void> GeminiProvider::stream_chat(std::vector<dai::ChatMessage> messages, std::string model,
                                       std::optional<std::uint32_t> max_tokens, dai::StreamEventSink sink) const {
  json body = gemini_build_request_body(gemini_convert_text_messages(messages), gemini_system_instruction(messages),
                                        max_tokens, {});
  co_await stream(std::move(body), std::move(model), std::move(sink));
}

Task<void> GeminiProvider::stream_chat_with_tools(std::vector<dai::ChatMessage> messages, std::string model,
                                                  std::optional<std::uint32_t> max_tokens,
                                                  std::vector<dai::ToolDefinition> tools,
                                                  dai::StreamEventSink sink) const {
  json body = gemini_build_request_body(gemini_convert_messages_with_tools(messages),
                                        gemini_system_instruction(messages), max_tokens, tools);
  co_await stream(std::move(body), std::move(model), std::move(sink));
}

// A refused status and a failed transfer both throw AI_003. On success just the first part of the
// first candidate is read; if it holds no text, `content` keeps its default value and no error is
// raised. The model reported is the one asked for, not one taken from the reply.
Task<dai::CompletionResult> GeminiProvider::complete(std::vector<dai::ChatMessage> messages, std::string model,
                                                     std::optional<std::uint32_t> max_tokens) const {
  json body = gemini_build_request_body(gemini_convert_text_messages(messages), gemini_system_instruction(messages),
                                        max_tokens, {});
  auto r = request(Method::Post, "/v1beta/models/" + model + ":generateContent");
  r.json_body(body);
  // Held in an optional so that the response outlives the try block; an empty one afterwards means
  // the send failed.
  std::optional<http::HttpResponse> response;
  std::string failure;
  try {
    response.emplace(co_await client_.send(std::move(r)));
  } catch (const HttpFailure& e) {
    failure = mask(e.what());
  }
  if (!response) throw ai_error(ErrorCode::AI_003, failure);
  if (!response->is_success()) {
    const std::string text = co_await body_text_or_empty(*response);
    throw ai_error(ErrorCode::AI_003, "Request failed (" + http::status_text(response->status()) + "): " + text);
  }
  const json reply = co_await body_json_or_fail(*response);
  dai::CompletionResult result;
  result.model = model;
  if (const json* c = gemini_member(reply, "candidates"); c && c->is_array() && !c->empty()) {
    if (const json* content = gemini_member((*c)[0], "content")) {
      if (const json* parts = gemini_member(*content, "parts"); parts && parts->is_array() && !parts->empty()) {
        if (const json* t = gemini_member((*parts)[0], "text"); t && t->is_string()) result.content = t->get<std::string>();
      }
    }
  }
  if (const json* usage = gemini_member(reply, "usageMetadata")) {
    result.usage = dai::TokenUsage{count_member(*usage, "promptTokenCount"),
                                   count_member(*usage, "candidatesTokenCount"), count_member(*usage, "totalTokenCount")};
  }
  co_return result;
}

// Treats two failures differently: when no answer comes it throws, but an answer with an error
// status yields the built-in list, so a choice of models remains. A successful answer without
// usable names gives an empty list, not the fallback.
Task<std::vector<std::string>> GeminiProvider::list_models() const {
  std::optional<http::HttpResponse> response;
  std::string failure;
  try {
    response.emplace(co_await client_.send(request(Method::Get, "/v1beta/models")));
  } catch (const HttpFailure& e) {
    failure = mask(e.what());
  }
  if (!response) throw ai_error(ErrorCode::AI_003, failure);
  if (!response->is_success()) co_return kGeminiFallbackModels;
  const json reply = co_await body_json_or_fail(*response);
  std::vector<std::string> out;
  if (const json* models = gemini_member(reply, "models"); models && models->is_array()) {
    for (const auto& m : *models) {
      const json* name = gemini_member(m, "name");
      if (!name || !name->is_string()) continue;
      if (auto kept = gemini_model_name_filter(name->get<std::string>())) out.push_back(*kept);
    }
  }
  co_return out;
}

// Tests the key and the address by listing models, which generates no text. A failed send is
// reported in the result's error instead of being thrown.
Task<dai::ProviderTestResult> GeminiProvider::check_connection() const {
  const auto start = std::chrono::steady_clock::now();
  dai::ProviderTestResult result;
  std::optional<http::HttpResponse> response;
  try {
    response.emplace(co_await client_.send(request(Method::Get, "/v1beta/models")));
  } catch (const HttpFailure& e) {
    result.error = mask(e.what());
  }
  // Taken once the head has arrived or the send has failed, so reading an error body does not
  // count towards the time.
  result.response_time_ms = dai::elapsed_ms(start);
  if (!response) co_return result;
  if (response->is_success()) {
    result.success = true;
    co_return result;
  }
  result.error = mask(first_chars(co_await body_text_or_empty(*response), 200));
  co_return result;
}

}  // namespace korvanest::providers::ai
