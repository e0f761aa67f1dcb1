/*
 * Reads a feedback message from JSON, writes it back out as a request body and posts it. Reading
 * and sending are separate steps with separate errors: payload_from_json throws
 * std::invalid_argument for bad input, while submit reports a failed transfer or an unexpected
 * status as FBK_001.
 */
#include "services/feedback/http_client.hpp"

#include <stdexcept>

#include "domain/query_result.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::feedback {

namespace http = providers::ai::http;

namespace {

// Reads a required text. `where` is appended to the error, as in "missing field `os` in
// `diagnostics`". A null member counts as a wrong type, not as missing.
std::string text_member(const json& object, std::string_view key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) throw std::invalid_argument("missing field `" + std::string(key) + "`" + std::string(where));
  if (!it->is_string()) {
    throw std::invalid_argument("invalid type for `" + std::string(key) + "`: expected a string" + std::string(where));
  }
  return it->get<std::string>();
}

// Absent and null both give nullopt; an empty string is kept as a value.
std::optional<std::string> optional_text(const json& object, std::string_view key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw std::invalid_argument("invalid type for `" + std::string(key) + "`: expected a string" + std::string(where));
  }
  return it->get<std::string>();
}

// The comparison is exact, so "Bug" is refused.
FeedbackKind kind_from_text(const std::string& text) {
  if (text == "bug") return FeedbackKind::Bug;
  if (text == "idea") return FeedbackKind::Idea;
  if (text == "other") return FeedbackKind::Other;
  throw std::invalid_argument("unknown variant `" + text + "`, expected one of `bug`, `idea`, `other`");
}

const char* kind_text(FeedbackKind kind) {
  switch (kind) {
    case FeedbackKind::Bug: return "bug";
    case FeedbackKind::Idea: return "idea";
    case FeedbackKind::Other: return "other";
  }
  return "other";
}

// `first` belongs to one JSON object and is cleared by its first member; a nested object needs a
// flag of its own.
void write_member(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (!first) out.push_back(',');
  first = false;
  domain::append_json_string(out, key);
  out.push_back(':');
  domain::append_json_string(out, value);
}

}  // namespace

FeedbackPayload payload_from_json(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("invalid type: expected an object");
  FeedbackPayload out;
  out.kind = kind_from_text(text_member(value, "kind", ""));
  out.message = text_member(value, "message", "");
  out.email = optional_text(value, "email", "");
  // Absent or null diagnostics are accepted, but once the object is there, its version, system and
  // architecture are required.
  auto diag = value.find("diagnostics");
  if (diag != value.end() && !diag->is_null()) {
    if (!diag->is_object()) throw std::invalid_argument("invalid type for `diagnostics`: expected an object");
    constexpr std::string_view where = " in `diagnostics`";
    FeedbackDiagnostics d;
    d.app_version = text_member(*diag, "appVersion", where);
    d.os = text_member(*diag, "os", where);
    d.arch = text_member(*diag, "arch", where);
    d.db_type = optional_text(*diag, "dbType", where);
    out.diagnostics = std::move(d);
  }
  return out;
}

// A bug report saying "Hi" with no optional parts gives {"kind":"bug","message":"Hi"}.
std::string payload_body(const FeedbackPayload& payload) {
  std::string out = "{";
  bool first = true;
  write_member(out, first, "kind", kind_text(payload.kind));
  write_member(out, first, "message", payload.message);
  if (payload.email) write_member(out, first, "email", *payload.email);
  if (payload.diagnostics) {
    const auto& d = *payload.diagnostics;
    // The comma can be fixed text because kind and message always come before it.
    out += ",\"diagnostics\":{";
    bool inner = true;
    write_member(out, inner, "appVersion", d.app_version);
    write_member(out, inner, "os", d.os);
    write_member(out, inner, "arch", d.arch);
    if (d.db_type) write_member(out, inner, "dbType", *d.db_type);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

FeedbackHttpClient::FeedbackHttpClient(std::string base_url, std::chrono::milliseconds limit)
    : base_url_(std::move(base_url)), http_(http::HttpTimeouts{limit, limit, limit}, http::HttpRedirects{0}) {}

// The payload is taken by value, so the coroutine owns it. The client itself must outlive the
// task, since http_ is used across the suspension.
Task<void> FeedbackHttpClient::submit(FeedbackPayload payload) {
  http::HttpRequest request(http::Method::Post, base_url_ + "/v1/feedback/app");
  request.raw_body(payload_body(payload), "application/json");
  try {
    auto response = co_await http_.send(std::move(request));
    const auto status = response.status();
    // Only these four statuses count as accepted. The handler below takes transport failures only,
    // so this error keeps its "status" entry.
    if (status != 200 && status != 201 && status != 202 && status != 204) {
      throw AppError::from_code(ErrorCode::FBK_001).with_context("status", std::to_string(status));
    }
  } catch (const http::HttpFailure& e) {
    throw AppError::from_code(ErrorCode::FBK_001).with_context("detail", e.what());
  }
}

}  // namespace korvanest::services::feedback
