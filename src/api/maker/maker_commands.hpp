// Commands that ask the maker's online service: how far this version is
// behind, feedback, and the current promotion.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::state {
struct Services;
}

namespace korvanest::api {

Task<json> updates_get_behind(CommandCall& call);
Task<json> feedback_submit(CommandCall& call);
Task<json> promo_get(CommandCall& call);

// Builds the three clients over the maker's base address and their services.
void install_maker_services(state::Services& services);

}  // namespace korvanest::api
