// The HTTP client of the model clients and the sign-in: libcurl's multi
// interface driven by Asio, which watches curl's sockets and its timer on one
// strand of the runtime. No thread is held while a request waits: a request
// is a coroutine suspended on its transfer's channel.
//
// Redirects are not followed (a 3xx is a non-success status) unless a client
// is built to follow them: then at most its limit, and never from https to
// plain http. Time-outs:
// connecting is bounded, a one-shot exchange is bounded in all, and a stream
// fails when no byte arrives for its idle limit. Dropping a response (or
// abandoning the task that awaits it) removes its transfer at once, which
// closes the connection of an unfinished reply.
//
// Every failure is an HttpFailure whose text is a one-line description; it
// never holds request headers or bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::ai::http {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds exchange{30'000};  // a whole one-shot exchange
  std::chrono::milliseconds stream_idle{120'000};
  // When both are set, a transfer fails once fewer than this many bytes a
  // second arrive over the whole window (curl's low-speed limit).
  long low_speed_bytes_per_second = 0;
  std::chrono::seconds low_speed_window{0};
};

// How many redirects a client follows; 0 returns a 3xx as it is.
struct HttpRedirects {
  long max = 0;
  // Only redirects that stay on the request's own scheme, host and port are
  // followed; one to another host fails the request before anything is sent
  // there.
  bool same_host_only = false;
};

class HttpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// RFC 9110 token characters, non-empty.
bool is_valid_header_name(std::string_view name);
// Visible characters, blanks and tabs; no CR, LF or NUL.
bool is_valid_header_value(std::string_view value);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(std::uint16_t status);

enum class Method { Get, Post };

// A request under construction. Once a step fails the request holds the
// failure, later steps do nothing and sending reports it.
class HttpRequest {
 public:
  HttpRequest(Method method, std::string url);

  HttpRequest& header(std::string_view name, std::string_view value);
  // Compact JSON; adds Content-Type: application/json unless one is set.
  HttpRequest& json_body(const json& value);
  // These bytes as they are, with this Content-Type unless one is set.
  HttpRequest& raw_body(std::string bytes, std::string_view content_type);
  // application/x-www-form-urlencoded in the given order.
  HttpRequest& form_body(const HeaderPairs& fields);
  // Bounds the request by the idle limit instead of the one-shot limit.
  HttpRequest& streaming();
  // Receives the body in runs of up to this many bytes (curl's receive
  // buffer; its default is 16 KiB). A large download takes far fewer
  // wake-ups and copies with a larger one.
  HttpRequest& receive_buffer(std::size_t bytes);
  // Hands the body over in runs of at least this many bytes (the last may
  // be shorter; bytes held for about 100 ms go out as they are), instead of
  // one run per read: a large download then wakes its reader once per run,
  // not once per read, at the cost of that latency. Fewer runs wait for the
  // reader at once, so the memory held stays about the same.
  HttpRequest& coalesce(std::size_t bytes);

  Method method() const { return method_; }
  const std::string& url() const { return url_; }
  const HeaderPairs& headers() const { return headers_; }
  const std::optional<std::string>& body() const { return body_; }
  const std::optional<std::string>& failure() const { return failure_; }
  bool is_streaming() const { return streaming_; }
  std::size_t receive_buffer_bytes() const { return receive_buffer_; }
  std::size_t coalesce_bytes() const { return coalesce_; }

 private:
  bool has_header(std::string_view name) const;
  Method method_;
  std::string url_;
  HeaderPairs headers_;
  std::optional<std::string> body_;
  std::optional<std::string> failure_;
  bool streaming_ = false;
  std::size_t receive_buffer_ = 0;  // 0: curl's default
  std::size_t coalesce_ = 0;        // 0: each read as it comes
};

struct Transfer;

// An answered request: status and headers are known, the body is read once,
// whole or chunk by chunk. Dropping it abandons the transfer.
class HttpResponse {
 public:
  explicit HttpResponse(std::shared_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  bool is_success() const { return status() >= 200 && status() <= 299; }
  const HeaderPairs& headers() const;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;

  // The next run of body bytes, or none at the end. Throws HttpFailure.
  Task<std::optional<std::string>> next_chunk();
  // Hands a chunk's buffer back once read, so that the next runs are copied
  // into memory already in use instead of fresh pages (a large download
  // would otherwise fault in every page of every run). Optional.
  void recycle(std::string buffer);
  Task<std::string> read_bytes();
  // UTF-8 with invalid sequences replaced (a byte-order mark is dropped).
  Task<std::string> read_text();
  // Throws HttpFailure with the parser's description.
  Task<json> read_json();

 private:
  void release();
  std::shared_ptr<Transfer> transfer_;
};

// A cheap, shareable handle: default headers and time-outs. Every handle
// drives its transfers through the process's one curl multi handle.
class HttpClient {
 public:
  explicit HttpClient(HttpTimeouts timeouts = {}, HttpRedirects redirects = {});
  // Throws HttpFailure when a header name or value is not valid.
  static HttpClient with_default_headers(const HeaderPairs& headers, HttpTimeouts timeouts = {});

  HttpRequest request(Method method, std::string url) const;
  // Completes when the status line and headers have arrived. Throws HttpFailure.
  Task<HttpResponse> send(HttpRequest request) const;
  const HttpTimeouts& timeouts() const { return config_->timeouts; }

 private:
  struct Config {
    HeaderPairs default_headers;
    HttpTimeouts timeouts;
    HttpRedirects redirects;
  };
  std::shared_ptr<const Config> config_;
};

}  // namespace korvanest::providers::ai::http
