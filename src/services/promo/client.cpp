/*
 * Fetches the current promotion over HTTP and turns the reply into a checked record, or into
 * nothing. The HTTP client is made once, on the first fetch, and shared by later ones; a 200
 * reply's body then goes through decoding and through the link, text and time checks. One failed
 * check discards the whole promotion, so callers never see a partly filled one.
 */
#include "services/promo/client.hpp"

#include "support/strict_json.hpp"

namespace korvanest::services::promo {

namespace http = providers::ai::http;

json active_promo_to_json(const ActivePromo& promo) {
  json out = json::object();
  out["campaignId"] = promo.campaign_id;
  out["headline"] = promo.headline;
  out["ctaLabel"] = promo.cta_label;
  out["url"] = promo.url;
  out["endsAt"] = promo.ends_at;
  return out;
}

std::optional<ActivePromo> promo_from_body(std::string_view body, std::string_view host) {
  std::string campaign, headline, label, url, ends;
  try {
    const json reply = strict_json::parse_object(body);
    // Decided before the other fields are read, so a switched-off campaign may leave them out or
    // malformed.
    if (!strict_json::required_bool(reply, "active")) return std::nullopt;
    // Missing fields become empty text here. An empty link, headline, label or end time is refused
    // by its check below, while an empty campaign id is accepted.
    campaign = strict_json::optional_string(reply, "campaignId").value_or("");
    headline = strict_json::optional_string(reply, "headline").value_or("");
    label = strict_json::optional_string(reply, "ctaLabel").value_or("");
    url = strict_json::optional_string(reply, "url").value_or("");
    ends = strict_json::optional_string(reply, "endsAt").value_or("");
  } catch (const strict_json::DecodeError&) {
    return std::nullopt;
  }
  ActivePromo out;
  auto link = checked_promo_link(url, host);
  if (!link) return std::nullopt;
  out.url = std::move(*link);
  auto clean_headline = clean_promo_text(headline, 140);
  if (!clean_headline) return std::nullopt;
  out.headline = std::move(*clean_headline);
  auto clean_label = clean_promo_text(label, 48);
  if (!clean_label) return std::nullopt;
  out.cta_label = std::move(*clean_label);
  auto end = parse_utc_timestamp(ends);
  if (!end) return std::nullopt;
  out.ends_at = *end;
  out.campaign_id = std::string(trim_white_space(campaign));
  return out;
}

PromoHttpClient::Factory PromoHttpClient::default_factory() {
  return []() -> std::optional<http::HttpClient> {
    return http::HttpClient(http::HttpTimeouts{std::chrono::seconds(3), std::chrono::seconds(5), std::chrono::seconds(5)},
                            http::HttpRedirects{0});
  };
}

PromoHttpClient::PromoHttpClient(std::string base_url, std::string web_host, Factory factory)
    : base_url_(std::move(base_url)), web_host_(std::move(web_host)), factory_(std::move(factory)) {}

const std::optional<http::HttpClient>& PromoHttpClient::client() {
  // The exception is caught inside the call because one that escaped would leave the flag unset
  // and run the factory again next time. As it stands, a failed factory is final for this object:
  // later fetches return nothing without a request.
  std::call_once(once_, [this] {
    try {
      http_ = factory_();
    } catch (...) {
      http_.reset();
    }
  });
  return http_;
}

Task<std::optional<ActivePromo>> PromoHttpClient::fetch() {
  const auto& http = client();
  if (!http) co_return std::nullopt;
  std::string body;
  try {
    auto response = co_await http->send(http::HttpRequest(http::Method::Get, base_url_ + "/v1/promo"));
    if (response.status() != 200) co_return std::nullopt;
    body = co_await response.read_bytes();
  } catch (const http::HttpFailure&) {
    co_return std::nullopt;
  }
  co_return promo_from_body(body, web_host_);
}

}  // namespace korvanest::services::promo
