// Fuzz builds only: the task type as a declaration, for headers that merely
// name it. Nothing in the fuzzed code awaits.
#pragma once

namespace korvanest {

template <class T>
class Task;

}  // namespace korvanest
