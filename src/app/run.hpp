#pragma once

namespace korvanest::app {

// Builds the shell, hands it the program's hooks and runs its loop on the
// calling (main) thread until the program ends; returns the exit status.
int run(int argc, char** argv);

}  // namespace korvanest::app
