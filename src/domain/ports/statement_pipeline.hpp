// Writes sent one after another without waiting for each answer: an engine
// whose protocol lets a client queue statements offers this beside its
// query port, so that a script of thousands of INSERTs inside an open
// transaction costs no round trip per statement.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::domain::ports {

// The server's answer to one statement of a pipeline. Statements the
// server skipped after a failure get no answer at all.
struct PipelinedAnswer {
  std::uint64_t rows_affected = 0;
  // From when the server could start on the statement (it was sent and the
  // one before it had been answered) to its answer.
  std::chrono::nanoseconds elapsed{0};
  // The statement failed; it is the last answer of the run.
  std::optional<AppError> failure;
};

// The next statement to send, or none to send no more. Called on the
// caller's executor, between answers; must not throw.
using PipelineFeed = std::function<std::optional<std::string>()>;
// Called once per statement that ran or failed, in the order they were
// fed; must not throw.
using PipelineSink = std::function<void(PipelinedAnswer answer)>;

class StatementPipelinePort {
 public:
  virtual ~StatementPipelinePort() = default;
  // Whether the statement may be queued at all; one that may not runs
  // on its own through the query port.
  virtual bool can_pipeline(std::string_view statement) const = 0;
  // Runs the fed statements as writes inside this provider's open
  // transaction, registered for cancellation under the query id for the
  // whole run, and returns once every statement sent has been answered.
  // The first failure stops the run: the feed is not asked again and the
  // server skips what was already queued after it. False, with neither
  // callback called, when no transaction is open here.
  virtual Task<bool> execute_writes_pipelined(std::string query_id, PipelineFeed feed, PipelineSink sink) const = 0;
};

}  // namespace korvanest::domain::ports
