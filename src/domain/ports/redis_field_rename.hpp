// A capability of Redis key ports beside RedisKeyPort: renaming one field of
// a hash on the server, so the value moved is the server's, whole.
#pragma once

#include <string>

#include "support/runtime.hpp"

namespace korvanest::domain::ports {

class RedisFieldRename {
 public:
  virtual ~RedisFieldRename() = default;
  // Moves a field's value to a new field name in one transaction. Refuses
  // (CONN_013) when new_field exists, and when the field is gone.
  virtual Task<void> hrename_field(std::string database, std::string key, std::string field,
                                   std::string new_field) const = 0;
};

}  // namespace korvanest::domain::ports
