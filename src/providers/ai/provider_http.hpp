// The exchanges every model client makes, with the failure mapping they
// share: a failure of the HTTP client becomes AI_003 (one-shot) or AI_005
// (streamed) with the client's own text and no prefix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

}  // namespace korvanest::providers::ai
