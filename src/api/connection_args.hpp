// Reading the typed records of the connection commands from their arguments:
// a record that does not read is the argument error naming its key.
#pragma once

#include <string_view>

#include "api/command_call.hpp"
#include "domain/connection/json_error.hpp"

namespace korvanest::api {

template <class Read>
auto read_record_arg(const CommandCall& call, std::string_view key, Read&& read) -> decltype(read(json())) {
  const json& value = call.json_arg(key);
  try {
    return read(value);
  } catch (const domain::connection::JsonError& e) {
    call.fail_arg(key, e.what());
  }
}

}  // namespace korvanest::api
