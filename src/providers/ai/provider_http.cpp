/*
 * Carries the HTTP exchanges of the model clients as coroutines and turns an HttpFailure into an
 * ai_error with the caller's code. A streamed reply passes through send_or_fail and a status
 * check, then chunk by chunk through a line framer into the handler. The body readers take the
 * response by reference, so it must outlive the awaited task.
 */
#include "providers/ai/provider_http.hpp"

#include "providers/ai/ai_errors.hpp"
#include "providers/ai/http/line_framer.hpp"

namespace korvanest::providers::ai {

using http::HttpFailure;

Task<http::HttpResponse> send_or_fail(const http::HttpClient& client, http::HttpRequest request, ErrorCode code) {
  std::string failure;
  try {
    co_return co_await client.send(std::move(request));
  } catch (const HttpFailure& e) {
    failure = e.what();
  }
  // Reached only after a caught HttpFailure, since a successful send has already returned.
  throw ai_error(code, failure);
}

// Gives up the read error on purpose: stream_lines can then still report the bad status, just
// without a body text.
Task<std::string> body_text_or_empty(http::HttpResponse& response) {
  try {
    co_return co_await response.read_text();
  } catch (const HttpFailure&) {
  }
  co_return std::string();
}

Task<json> body_json_or_fail(http::HttpResponse& response, ErrorCode code) {
  std::string failure;
  try {
    co_return co_await response.read_json();
  } catch (const HttpFailure& e) {
    failure = e.what();
  }
  throw ai_error(code, failure);
}

http::HttpRequest provider_request(const http::HttpClient& client, http::Method method, std::string url,
                                   const http::HeaderPairs& headers) {
  auto request = client.request(method, std::move(url));
  for (const auto& [name, value] : headers) request.header(name, value);
  return request;
}

Task<std::optional<std::string>> stream_lines(const http::HttpClient& client, http::HttpRequest request,
                                              LineHandler on_line) {
  request.streaming();
  auto response = co_await send_or_fail(client, std::move(request), ErrorCode::AI_005);
  if (!response.is_success()) {
    const std::string text = co_await body_text_or_empty(response);
    throw ai_error(ErrorCode::AI_005, "Stream request failed: " + text);
  }
  // Lives across all chunks, because a line may begin in one chunk and end in the next.
  http::LineFramer framer;
  for (;;) {
    std::optional<std::string> chunk;
    std::string failure;
    try {
      chunk = co_await response.next_chunk();
    } catch (const HttpFailure& e) {
      failure = e.what();
    }
    if (!failure.empty()) throw ai_error(ErrorCode::AI_005, failure);
    // No chunk means the body ended, so the unfinished last line goes back to the caller.
    if (!chunk) co_return framer.rest();
    if (!framer.feed(*chunk, on_line)) co_return std::nullopt;
  }
}

}  // namespace korvanest::providers::ai
