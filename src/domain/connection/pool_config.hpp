// Pool sizing and time limits as the user entered them. Engine pools open
// with fixed settings; this record is stored and returned, not applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/connection/json_reader.hpp"

namespace korvanest::domain::connection {

struct PoolConfig {
  std::optional<std::uint32_t> min_connections;
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> connection_timeout;
  std::optional<std::uint32_t> idle_timeout;
  std::optional<std::uint32_t> max_lifetime;
  std::optional<std::uint32_t> acquire_timeout;
  std::optional<bool> validate_on_borrow;

  bool operator==(const PoolConfig&) const = default;
};

PoolConfig read_pool_config(JsonReader& reader);
void write_pool_config(std::string& out, const PoolConfig& config);

}  // namespace korvanest::domain::connection
