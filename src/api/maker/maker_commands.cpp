/*
 * Forwards three commands to services that talk to the maker's server, and wires those services
 * up. Each command takes its service from the shared Services, awaits one call on it and converts
 * the outcome to JSON. install_maker_services fills those pointers, so it must run before the
 * commands are used.
 */
#include "api/maker/maker_commands.hpp"

#include <stdexcept>

#include "services/feedback/service.hpp"
#include "services/promo/service.hpp"
#include "services/updates/service.hpp"
#include "state/services.hpp"
#include "support/maker_service.hpp"

namespace korvanest::api {

Task<json> updates_get_behind(CommandCall& call) {
  auto service = call.services()->updates_service;
  std::string current = call.string_arg("current");
  const auto behind = co_await service->get_behind(std::move(current));
  co_return services::updates::updates_behind_to_json(behind);
}

Task<json> feedback_submit(CommandCall& call) {
  auto service = call.services()->feedback_service;
  services::feedback::FeedbackPayload payload;
  try {
    // A malformed payload is reported as a failure of the "payload" argument, and nothing is
    // submitted.
    payload = services::feedback::payload_from_json(call.json_arg("payload"));
  } catch (const std::invalid_argument& e) {
    call.fail_arg("payload", e.what());
  }
  co_await service->submit(std::move(payload));
  co_return nullptr;
}

Task<json> promo_get(CommandCall& call) {
  auto service = call.services()->promo_service;
  const auto promo = co_await service->fetch();
  // Having no promotion is a normal answer, given as null and not as an error.
  if (!promo) co_return nullptr;
  co_return services::promo::active_promo_to_json(*promo);
}

void install_maker_services(state::Services& s) {
  // Read once, so the three clients share the same base address.
  const std::string base = maker_api_base_url();
  s.feedback_service = std::make_shared<services::feedback::FeedbackService>(
      std::make_shared<services::feedback::FeedbackHttpClient>(base));
  s.updates_service = std::make_shared<services::updates::UpdatesService>(
      std::make_shared<services::updates::UpdatesHttpClient>(base));
  s.promo_service = std::make_shared<services::promo::PromoService>(
      std::make_shared<services::promo::PromoHttpClient>(base, std::string(maker_web_host())));
}

}  // namespace korvanest::api
