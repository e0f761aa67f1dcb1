// Stops the process-wide runtime once every test has run, before main returns.
// Otherwise its workers keep finishing cancelled timers while the exit runs the
// static destructors those handlers still use.
#pragma once

#include <gtest/gtest.h>

#include "support/runtime.hpp"

namespace korvanest::testing {

class RuntimeQuiesce : public ::testing::Environment {
 public:
  void TearDown() override { Runtime::global().shutdown(); }
};

inline ::testing::Environment* const runtime_quiesce = ::testing::AddGlobalTestEnvironment(new RuntimeQuiesce);

}  // namespace korvanest::testing
