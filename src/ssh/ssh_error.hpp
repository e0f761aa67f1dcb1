// Every tunnel failure is SSH_001 with its own message.
#pragma once

#include <string>

#include "support/app_error.hpp"

namespace korvanest::ssh {

inline AppError ssh_error(std::string message) { return AppError(ErrorCode::SSH_001, std::move(message)); }

}  // namespace korvanest::ssh
