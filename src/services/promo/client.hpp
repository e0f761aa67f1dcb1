// The maker's current promotional notice. Fetching never fails: anything
// unexpected (no network, a bad reply, a switched-off campaign, a link off
// the maker's web site, bad texts or end time) is no campaign.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "providers/ai/http/http_client.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::promo {

struct ActivePromo {
  std::string campaign_id;
  std::string headline;
  std::string cta_label;
  std::string url;        // the link in its serialised form
  std::int64_t ends_at = 0;  // seconds since 1970-01-01T00:00:00Z
};

// {"campaignId", "headline", "ctaLabel", "url", "endsAt"}, in this order.
json active_promo_to_json(const ActivePromo& promo);

// The text without Unicode white space (White_Space) at either end.
std::string_view trim_white_space(std::string_view text);
// Trimmed of Unicode white space; none when empty, longer than `limit`
// characters, or holding a control character (C0, DEL or C1).
std::optional<std::string> clean_promo_text(std::string_view text, std::size_t limit);
// An RFC 3339 date-time in UTC (Z or +00:00) as whole seconds since the
// epoch; none for any other form or offset.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);
// The link in its serialised form when it is an https address on exactly
// `host`, without user name, password or port; else none.
std::optional<std::string> checked_promo_link(std::string_view url, std::string_view host);
// A reply body of the service decoded and checked; none when unusable.
std::optional<ActivePromo> promo_from_body(std::string_view body, std::string_view host);

class PromoClient {
 public:
  virtual ~PromoClient() = default;
  virtual Task<std::optional<ActivePromo>> fetch() = 0;
};

// GET <base>/v1/promo with a client made at the first fetch: 3 s to connect,
// 5 s in all, redirects not followed.
class PromoHttpClient final : public PromoClient {
 public:
  using Factory = std::function<std::optional<providers::ai::http::HttpClient>()>;
  explicit PromoHttpClient(std::string base_url, std::string web_host, Factory factory = default_factory());
  Task<std::optional<ActivePromo>> fetch() override;

  static Factory default_factory();

 private:
  const std::optional<providers::ai::http::HttpClient>& client();

  std::string base_url_;
  std::string web_host_;
  Factory factory_;
  std::once_flag once_;
  std::optional<providers::ai::http::HttpClient> http_;
};

}  // namespace korvanest::services::promo
