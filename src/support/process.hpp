// Starting helper programs (the system opener) without waiting for them.
#pragma once

#include <string>
#include <vector>

namespace korvanest {

// Starts `program` (an absolute path: nothing is looked up through PATH) with
// `args` as separate arguments, inheriting environment, working folder and
// standard streams. Returns 0 on success or the errno of the failed start.
// The child is reaped in the background; its exit status is not looked at.
int spawn_detached_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace korvanest
