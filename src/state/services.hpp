// The one container of the program's shared state, built once by setup and
// held for the whole run. Each field is a shared reference to an object that
// guards its own state; the container adds no state or lock of its own and
// is never mutated after construction.
#pragma once

#include <filesystem>
#include <memory>

namespace korvanest::state {

struct Services {
  // The application data folder that setup resolved (the tool manager's copy).
  std::filesystem::path app_data_dir;
};

}  // namespace korvanest::state
