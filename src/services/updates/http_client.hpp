// The update-availability check against the maker's API service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "providers/ai/http/http_client.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::updates {

// The service's answer, passed on unchanged.
struct UpdatesBehind {
  std::string latest_version;
  std::string latest_pub_date;
  std::int64_t versions_behind = 0;
};

// {"latest_version", "latest_pub_date", "versions_behind"}, in this order.
json updates_behind_to_json(const UpdatesBehind& value);
// Strict: an object with the three members exactly typed, each once; other
// members are skipped. Throws strict_json::DecodeError.
UpdatesBehind decode_updates_behind(std::string_view body);

class UpdatesClient {
 public:
  virtual ~UpdatesClient() = default;
  // Throws AppError UPD_001 with a "detail" or a "status" entry.
  virtual Task<UpdatesBehind> get_behind(std::string current) = 0;
};

// GET <base>/v1/updates/behind?current=…, 5 s in all, redirects on the same
// host followed (at most 10), none to another host. No header of its own.
class UpdatesHttpClient final : public UpdatesClient {
 public:
  explicit UpdatesHttpClient(std::string base_url);
  Task<UpdatesBehind> get_behind(std::string current) override;

 private:
  std::string base_url_;
  providers::ai::http::HttpClient http_;
};

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// blank becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);

}  // namespace korvanest::services::updates
