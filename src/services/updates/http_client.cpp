/*
 * Asks the update service how far a given version is behind and turns the answer into a struct.
 * get_behind encodes the version into the query, sends the request, reads the body and decodes it.
 * Transport, status and decoding failures leave as UPD_001 with a "status" or "detail" entry.
 */
#include "services/updates/http_client.hpp"

#include "support/app_error.hpp"
#include "support/strict_json.hpp"

namespace korvanest::services::updates {

namespace http = providers::ai::http;

namespace {

constexpr auto kTotalLimit = std::chrono::seconds(5);

AppError failure_detail(std::string_view text) {
  return AppError::from_code(ErrorCode::UPD_001).with_context("detail", text);
}

}  // namespace

json updates_behind_to_json(const UpdatesBehind& value) {
  json out = json::object();
  out["latest_version"] = value.latest_version;
  out["latest_pub_date"] = value.latest_pub_date;
  out["versions_behind"] = value.versions_behind;
  return out;
}

UpdatesBehind decode_updates_behind(std::string_view body) {
  const json object = strict_json::parse_object(body);
  UpdatesBehind out;
  out.latest_version = strict_json::required_string(object, "latest_version");
  out.latest_pub_date = strict_json::required_string(object, "latest_pub_date");
  out.versions_behind = strict_json::required_i64(object, "versions_behind");
  return out;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is unsigned so that c >> 4 stays within 0 to 15; a negative char would index outside
  // kHex. For example "1.0+b 2" becomes "1.0%2Bb+2", and the UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

UpdatesHttpClient::UpdatesHttpClient(std::string base_url)
    : base_url_(std::move(base_url)),
      http_(http::HttpTimeouts{kTotalLimit, kTotalLimit, kTotalLimit}, http::HttpRedirects{10, true}) {}

// A coroutine: current is taken by value so that it lives in the coroutine frame, while base_url_
// and http_ are reached through this, so the client must outlive the task.
Task<UpdatesBehind> UpdatesHttpClient::get_behind(std::string current) {
  const std::string url = base_url_ + "/v1/updates/behind?current=" + form_urlencode(current);
  std::string body;
  try {
    auto response = co_await http_.send(http::HttpRequest(http::Method::Get, url));
    if (response.status() != 200) {
      // Only 200 is accepted, so a 204 fails too. This AppError is not an HttpFailure and passes
      // the handler below.
      throw AppError::from_code(ErrorCode::UPD_001).with_context("status", std::to_string(response.status()));
    }
    body = co_await response.read_bytes();
  } catch (const http::HttpFailure& e) {
    throw failure_detail(e.what());
  }
  try {
    co_return decode_updates_behind(body);
  } catch (const strict_json::DecodeError& e) {
    throw failure_detail(std::string("error decoding response body: ") + e.what());
  }
}

}  // namespace korvanest::services::updates
