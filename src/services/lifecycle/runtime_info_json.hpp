// The runtime record as the runtime-state commands answer it: keys in a fixed
// order, a time stamp or message that is not set is left out (never null).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/connection_runtime.hpp"

namespace korvanest::services::lifecycle {

using json = nlohmann::ordered_json;

json runtime_info_json(const domain::ConnectionRuntimeInfo& record);
// {"id": record, ...}; "{}" for none.
json runtime_info_map_json(const std::vector<domain::ConnectionRuntimeInfo>& records);

}  // namespace korvanest::services::lifecycle
