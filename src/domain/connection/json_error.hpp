// The refusal raised by the strict record readers.
#pragma once

#include <stdexcept>
#include <string>

#include "support/app_error.hpp"

namespace korvanest::domain::connection {

// what() is the display text; readers of JSON text end it with
// " at line {line} column {column}".
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// SYS_002 whose message is the error's display text, with no context.
AppError json_error_to_app_error(const JsonError& error);

}  // namespace korvanest::domain::connection
