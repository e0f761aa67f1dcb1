// Random (version 4) UUIDs as hyphenated lower-case text: the keys of the
// records the program creates.
#pragma once

#include <string>

namespace korvanest {

// 36 characters, e.g. "3f0c8a52-1d9e-4b7a-9c21-5e0f6a7b8c9d". Throws
// std::system_error when the system's random source fails.
std::string new_uuid_string();

}  // namespace korvanest
