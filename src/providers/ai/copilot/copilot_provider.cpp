/*
 * Talks to GitHub Copilot's chat service and runs the device-code sign-in that yields the OAuth
 * token it needs. Each provider call first trades that long-lived OAuth token for a short-lived
 * session token, kept in a cache guarded by a coroutine lock, and then sends its request with the
 * session token. Request bodies and stream reading are largely shared with the OpenAI client.
 * DeviceFlow stands apart: start() obtains a code for the user to enter, and poll() then asks
 * until a token is granted, refused or out of time.
 */
#include "providers/ai/copilot/copilot_provider.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "providers/ai/ai_errors.hpp"
#include "providers/ai/openai/openai_provider.hpp"
#include "providers/ai/provider_http.hpp"
#include "providers/ai/service_roots.hpp"

namespace korvanest::providers::ai {
namespace {

using http::HttpFailure;
using http::Method;

const json* copilot_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Marked noreturn because callers dereference pointers right after a failed check has called it;
// it must throw on every path.
[[noreturn]] void decode_fail(const std::string& why) { throw ai_error(ErrorCode::AI_003, "error decoding response body: " + why); }

std::string required_string(const json& object, const char* key) {
  const json* v = copilot_member(object, key);
  if (!v) decode_fail(std::string("missing field `") + key + "`");
  if (!v->is_string()) decode_fail(std::string("invalid type for `") + key + "`, expected a string");
  return v->get<std::string>();
}

// Accepts only non-negative whole numbers: the parser stores -1 as signed and 5.0 as floating
// point, and both are rejected.
std::uint64_t unsigned_value(const json& v, const char* key) {
  if (!v.is_number_unsigned()) decode_fail(std::string("invalid type for `") + key + "`, expected u64");
  return v.get<std::uint64_t>();
}

std::uint64_t required_unsigned(const json& object, const char* key) {
  const json* v = copilot_member(object, key);
  if (!v) decode_fail(std::string("missing field `") + key + "`");
  return unsigned_value(*v, key);
}

// Absent and null both mean "not given", but a value of another type is an error rather than being
// ignored.
std::optional<std::string> optional_string(const json& object, const char* key) {
  const json* v = copilot_member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) decode_fail(std::string("invalid type for `") + key + "`, expected a string");
  return v->get<std::string>();
}

// Arrays pass as well, because the session-token reply may be one. Callers that need named members
// check for an object themselves.
Task<json> read_json_object(http::HttpResponse& response) {
  json value = co_await body_json_or_fail(response);
  if (!value.is_object() && !value.is_array()) decode_fail("expected an object");
  co_return value;
}

}  // namespace

std::int64_t CopilotClock::unix_seconds() const {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 gives 0, which keeps the later conversion to unsigned from
  // wrapping.
  return std::max<std::int64_t>(0, s.count());
}

http::HeaderPairs copilot_identity_headers() {
  const std::string product = program_name() + "/" + program_version();
  return {{"User-Agent", product},
          {"Editor-Version", product},
          {"Editor-Plugin-Version", "korvanest-assistant/" + program_version()}};
}

// A null clock selects the system one. The cache sits behind a shared pointer, and the const
// methods update it through that pointer.
CopilotProvider::CopilotProvider(std::string oauth_token, std::string api_root, std::string chat_root,
                                 http::HttpClient token_client, http::HttpClient chat_client,
                                 std::shared_ptr<const CopilotClock> clock)
    : oauth_token_(std::move(oauth_token)),
      api_root_(std::move(api_root)),
      chat_root_(std::move(chat_root)),
      token_client_(std::move(token_client)),
      chat_client_(std::move(chat_client)),
      clock_(clock ? std::move(clock) : std::make_shared<const CopilotClock>()),
      cache_(std::make_shared<SessionTokenCache>()) {}

// Returns the cached session token or fetches a new one. The lock is held across the whole network
// exchange, so calls that arrive together wait and then find the fresh token instead of each
// requesting one.
Task<std::string> CopilotProvider::exchange_session_token() const {
  auto guard = co_await cache_->lock.lock();
  // Read after the lock is taken, since the wait may have been long enough for the cached token to
  // run out.
  const auto now = clock_->monotonic_now();
  // A token that expires within the margin counts as spent already, so it does not lapse while the
  // request it was fetched for is under way.
  if (cache_->cached && cache_->cached->expiry > now + kSessionTokenMargin) co_return cache_->cached->token;
  auto request = token_client_.request(Method::Get, api_root_ + "/copilot_internal/v2/token");
  request.header("Authorization", "token " + oauth_token_).header("Accept", "application/json");
  for (const auto& [name, value] : copilot_identity_headers()) request.header(name, value);
  auto response = co_await send_or_fail(token_client_, std::move(request));
  // The two refusals are told apart because the user must act differently: 403 asks for a
  // subscription, 401 for a new sign-in.
  if (response.status() == 403) {
    throw ai_error(ErrorCode::AI_013,
                   std::string("GitHub Copilot subscription required — sign up at ") + kCopilotSubscriptionPage);
  }
  if (response.status() == 401) throw ai_error(ErrorCode::AI_012, "GitHub OAuth token rejected — please sign in again");
  if (!response.is_success()) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_003,
                   "Copilot session-token exchange failed (" + http::status_text(response.status()) + "): " + text);
  }
  const json raw = co_await read_json_object(response);
  std::string token;
  std::uint64_t expires_at = 0;
  // Two shapes are understood: an object with token and expires_at, or a two-element array in that
  // order, such as ["abc", 1500].
  if (raw.is_array()) {
    if (raw.size() != 2) decode_fail("invalid length, expected 2 elements");
    if (!raw[0].is_string()) decode_fail("invalid type for `token`, expected a string");
    token = raw[0].get<std::string>();
    expires_at = unsigned_value(raw[1], "expires_at");
  } else {
    token = required_string(raw, "token");
    expires_at = required_unsigned(raw, "expires_at");
  }
  // An expiry past what the clock can hold is capped rather than trusted.
  const auto unix_now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_->unix_seconds()));
  // Guards the unsigned subtraction. With expires_at 1500 and a clock at 1000 the token has 500
  // seconds left; with the clock at 1600 the result is 0 instead of a huge wrapped number.
  const std::uint64_t remaining = expires_at > unix_now ? expires_at - unix_now : 0;
  const auto lifetime = std::chrono::seconds(
      std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(kMaxSessionTokenLifetime.count())));
  // The expiry is kept on the monotonic clock, so later changes to the system time neither prolong
  // nor shorten it.
  cache_->cached = SessionTokenCache::Cached{token, clock_->monotonic_now() + lifetime};
  co_return token;
}

// The token here is the session token, not the OAuth token, which goes only to the exchange
// endpoint. Content-Type is added only for POST, since the GET for models has no body.
http::HttpRequest CopilotProvider::chat_request(Method method, const std::string& path, const std::string& token) const {
  auto request = chat_client_.request(method, chat_root_ + path);
  request.header("Authorization", "Bearer " + token);
  if (method == Method::Post) request.header("Content-Type", "application/json");
  for (const auto& [name, value] : copilot_identity_headers()) request.header(name, value);
  return request;
}

Task<void> CopilotProvider::stream_chat(std::vector<dai::ChatMessage> messages, std::string model,
                                        std::optional<std::uint32_t> max_tokens, dai::StreamEventSink sink) const {
  const std::string token = co_await exchange_session_token();
  // Uses the text-only message conversion and an empty tool list; stream_chat_with_tools differs
  // in just these two arguments.
  json body = openai_build_request_body(model, openai_convert_text_messages(messages), max_tokens, {});
  co_await openai_read_sse_stream(chat_client_, chat_root_ + "/chat/completions", "Bearer " + token,
                                  copilot_identity_headers(), std::move(body), std::move(sink));
}

Task<void> CopilotProvider::stream_chat_with_tools(std::vector<dai::ChatMessage> messages, std::string model,
                                                   std::optional<std::uint32_t> max_tokens,
                                                   std::vector<dai::ToolDefinition> tools,
                                                   dai::StreamEventSink sink) const {
  // Obtained before anything is streamed, so a failed exchange throws without the sink having been
  // called.
  const std::string token = co_await exchange_session_token();
  json body = openai_build_request_body(model, openai_convert_messages(messages), max_tokens, tools);
  co_await openai_read_sse_stream(chat_client_, chat_root_ + "/chat/completions", "Bearer " + token,
                                  copilot_identity_headers(), std::move(body), std::move(sink));
}

Task<dai::CompletionResult> CopilotProvider::complete(std::vector<dai::ChatMessage> messages, std::string model,
                                                      std::optional<std::uint32_t> max_tokens) const {
  const std::string token = co_await exchange_session_token();
  // Put together here rather than by the shared builder the streaming calls use, because this call
  // reads one JSON reply. Without a caller limit, max_tokens is left out.
  json body{{"model", model}, {"messages", openai_convert_text_messages(messages)}};
  if (max_tokens) body["max_tokens"] = *max_tokens;
  auto request = chat_request(Method::Post, "/chat/completions", token);
  request.json_body(body);
  auto response = co_await send_or_fail(chat_client_, std::move(request));
  // The service no longer accepts this session token, so it is dropped and the next call exchanges
  // a new one. The current call is not repeated and still throws below. The cache is shared, so
  // the reset needs the lock, which is released before the error body is read.
  if (response.status() == 401) {
    auto guard = co_await cache_->lock.lock();
    cache_->cached.reset();
  }
  if (!response.is_success()) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_003, "Request failed (" + http::status_text(response.status()) + "): " + text);
  }
  const json reply = co_await body_json_or_fail(response);
  dai::CompletionResult result;
  result.model = model;
  // Only the first choice is used. A missing message, or content that is null or not a string,
  // leaves the result's content empty.
  if (const json* choices = copilot_member(reply, "choices"); choices && choices->is_array() && !choices->empty()) {
    if (const json* message = copilot_member((*choices)[0], "message")) {
      if (const json* c = copilot_member(*message, "content"); c && c->is_string()) result.content = c->get<std::string>();
    }
  }
  // Unlike the Anthropic client, the total is taken from the reply and not summed. Missing counts
  // read as 0.
  if (const json* usage = copilot_member(reply, "usage")) {
    result.usage = dai::TokenUsage{count_member(*usage, "prompt_tokens"), count_member(*usage, "completion_tokens"),
                                   count_member(*usage, "total_tokens")};
  }
  co_return result;
}

Task<std::vector<std::string>> CopilotProvider::list_models() const {
  const std::string token = co_await exchange_session_token();
  auto response = co_await send_or_fail(chat_client_, chat_request(Method::Get, "/models", token));
  if (!response.is_success()) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_003, "List models failed (" + http::status_text(response.status()) + "): " + text);
  }
  const json reply = co_await body_json_or_fail(response);
  std::vector<std::string> out;
  if (const json* data = copilot_member(reply, "data"); data && data->is_array()) {
    for (const auto& m : *data) {
      const json* enabled = copilot_member(m, "model_picker_enabled");
      const json* id = copilot_member(m, "id");
      // A model is listed only if its flag is present and exactly true; a missing flag leaves it
      // out.
      if (enabled && enabled->is_boolean() && enabled->get<bool>() && id && id->is_string()) {
        out.push_back(id->get<std::string>());
      }
    }
  }
  // Gives callers a fixed bytewise order, whatever order the service answers in.
  std::stable_sort(out.begin(), out.end());
  co_return out;
}

Task<dai::ProviderTestResult> CopilotProvider::check_connection() const {
  const auto start = std::chrono::steady_clock::now();
  dai::ProviderTestResult result;
  std::string token;
  try {
    // A failed exchange becomes the test's error message instead of an exception, and no chat
    // request is sent after it.
    token = co_await exchange_session_token();
  } catch (const AppError& e) {
    result.error = e.message();
  }
  if (result.error) {
    result.response_time_ms = dai::elapsed_ms(start);
    co_return result;
  }
  auto request = chat_request(Method::Post, "/chat/completions", token);
  request.json_body(json{{"model", kCopilotTestModel},
                         {"messages", json::array({json{{"role", "user"}, {"content", "hi"}}})},
                         {"max_tokens", 1}});
  std::optional<http::HttpResponse> response;
  try {
    response.emplace(co_await chat_client_.send(std::move(request)));
  } catch (const HttpFailure& e) {
    result.error = e.what();
  }
  // Includes the token exchange as well as the chat request, so a check with a cached token may
  // come out faster. Reading an error body is not counted.
  result.response_time_ms = dai::elapsed_ms(start);
  if (!response) co_return result;
  if (response->is_success()) {
    result.success = true;
    co_return result;
  }
  // Cut to 200 characters, as an error body may be a whole page.
  result.error = first_chars(co_await body_text_or_empty(*response), 200);
  co_return result;
}

// --- the device-code sign-in

json device_code_to_json(const DeviceCode& c) {
  return json{{"device_code", c.device_code},
              {"user_code", c.user_code},
              {"verification_uri", c.verification_uri},
              {"expires_in", c.expires_in},
              {"interval", c.interval}};
}

// Wires in the real timer and clock. Both are plain function members, so a caller can put in
// others and run poll() without real waiting.
DeviceFlow DeviceFlow::standard() {
  DeviceFlow flow{http::HttpClient(), service_root(ServiceRoot::GithubLogin), github_client_id(), {}, {}};
  flow.sleep = [](std::chrono::seconds s) -> Task<void> {
    // The timer runs on the executor of the awaiting coroutine, so waiting suspends that coroutine
    // without blocking a thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, s);
    co_await timer.async_wait(asio::use_awaitable);
  };
  flow.now = [] { return std::chrono::steady_clock::now(); };
  return flow;
}

Task<DeviceCode> DeviceFlow::start() const {
  // Checked before any network access, since GitHub cannot identify the application without a
  // client id.
  if (client_id.empty()) {
    throw ai_error(ErrorCode::AI_003, "GitHub sign-in is not configured in this build (no OAuth client id)");
  }
  auto request = client.request(Method::Post, login_root + "/login/device/code");
  request.header("Accept", "application/json").form_body({{"client_id", client_id}, {"scope", "read:user"}});
  auto response = co_await send_or_fail(client, std::move(request));
  if (!response.is_success()) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_003, "Device flow start failed (" + http::status_text(response.status()) + "): " + text);
  }
  const json raw = co_await read_json_object(response);
  // Needed although read_json_object has checked the value, because that also lets arrays through.
  if (!raw.is_object()) decode_fail("expected an object");
  DeviceCode code;
  code.device_code = required_string(raw, "device_code");
  code.user_code = required_string(raw, "user_code");
  code.verification_uri = required_string(raw, "verification_uri");
  code.expires_in = required_unsigned(raw, "expires_in");
  code.interval = required_unsigned(raw, "interval");
  co_return code;
}

// Waits for the user to approve the code and returns the OAuth token. The device code and interval
// are those of the DeviceCode that start() returned.
Task<std::string> DeviceFlow::poll(std::string device_code, std::uint64_t interval_secs) const {
  if (client_id.empty()) {
    throw ai_error(ErrorCode::AI_003, "GitHub sign-in is not configured in this build (no OAuth client id)");
  }
  const auto start = now();
  std::uint64_t interval = interval_secs;
  // Each round checks the limit, waits, then asks. Waiting before the first request keeps to the
  // interval from the start. As the limit is tested only before the wait, a round already begun
  // still sends its request.
  for (;;) {
    if (now() - start >= kDeviceFlowLimit) {
      throw ai_error(ErrorCode::AI_003, "Device code expired before authorization completed");
    }
    // Bounded so that a hostile interval cannot overflow the timer.
    co_await sleep(std::chrono::seconds(std::min<std::uint64_t>(interval, 3600)));
    auto request = client.request(Method::Post, login_root + "/login/oauth/access_token");
    request.header("Accept", "application/json")
        .form_body({{"client_id", client_id},
                    {"device_code", device_code},
                    {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
    auto response = co_await send_or_fail(client, std::move(request));
    // The HTTP status is not examined; the JSON body alone decides what happens next. A body that
    // is not JSON ends the sign-in with an error.
    const json raw = co_await read_json_object(response);
    if (!raw.is_object()) decode_fail("expected an object");
    // A token ends the loop at once, before the error members are looked at.
    if (auto token = optional_string(raw, "access_token")) co_return *token;
    const auto error = optional_string(raw, "error");
    const auto description = optional_string(raw, "error_description");
    std::optional<std::uint64_t> new_interval;
    // Parsed whatever the error is, so an interval of the wrong type fails the sign-in even while
    // authorization is pending.
    if (const json* v = copilot_member(raw, "interval"); v && !v->is_null()) new_interval = unsigned_value(*v, "interval");
    if (!error) throw ai_error(ErrorCode::AI_003, "OAuth response missing both access_token and error");
    if (*error == "authorization_pending") continue;
    if (*error == "slow_down") {
      // The new value replaces the old one for all later rounds: after a start at 5, a slow_down
      // with interval 10 makes the following waits 10 seconds.
      if (new_interval) interval = *new_interval;
      continue;
    }
    // Errors from here on are final. Expiry and denial get messages of their own, and any other
    // code is passed on with its description, if there is one.
    if (*error == "expired_token") throw ai_error(ErrorCode::AI_003, "Device code expired — please try again");
    if (*error == "access_denied") throw ai_error(ErrorCode::AI_002, "GitHub authorization was denied");
    throw ai_error(ErrorCode::AI_003, "OAuth error: " + *error + " — " + description.value_or(""));
  }
}

}  // namespace korvanest::providers::ai
