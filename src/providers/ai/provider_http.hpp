// The exchanges every model client makes, with the failure mapping they
// share: a failure of the HTTP client becomes AI_003 (one-shot) or AI_005
// (streamed) with the client's own text and no prefix.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "providers/ai/http/http_client.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::ai {

// Sends a one-shot request; throws `code` with the client's text.
Task<http::HttpResponse> send_or_fail(const http::HttpClient& client, http::HttpRequest request,
                                      ErrorCode code = ErrorCode::AI_003);
// The whole body as text; empty when it cannot be read.
Task<std::string> body_text_or_empty(http::HttpResponse& response);
// The whole body as JSON; throws `code` with the decoder's text.
Task<json> body_json_or_fail(http::HttpResponse& response, ErrorCode code = ErrorCode::AI_003);

// What a stream reader does with one trimmed line; false ends the reading.
using LineHandler = std::function<bool(std::string_view)>;

// Sends a streamed request and hands its body to `on_line` line by line.
// A sending failure or a failing chunk is AI_005 with the client's text; a
// non-success status is AI_005 "Stream request failed: " and the body text.
// Returns the text left after the last line feed when the body ended, or
// none when the handler stopped the reading.
Task<std::optional<std::string>> stream_lines(const http::HttpClient& client, http::HttpRequest request,
                                              LineHandler on_line);

// A request to `url` carrying the provider's own headers, in this order (the
// client's default headers come first).
http::HttpRequest provider_request(const http::HttpClient& client, http::Method method, std::string url,
                                   const http::HeaderPairs& headers = {});

// stream_lines into a line parser: `parser.handle_line(line)` either returns
// false to stop the reading, or nothing to read on. The parser must outlive
// the awaited task.
template <class Parser>
Task<std::optional<std::string>> stream_into(const http::HttpClient& client, http::HttpRequest request,
                                             Parser& parser) {
  LineHandler handler = [&parser](std::string_view line) -> bool {
    if constexpr (std::is_void_v<decltype(parser.handle_line(line))>) {
      parser.handle_line(line);
      return true;
    } else {
      return static_cast<bool>(parser.handle_line(line));
    }
  };
  return stream_lines(client, std::move(request), std::move(handler));
}

}  // namespace korvanest::providers::ai
