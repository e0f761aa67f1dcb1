// Bulk rows for an import made while the server takes them: an engine with
// a COPY ... FROM STDIN form offers this beside its DatabaseProvider.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "domain/query_result.hpp"
#include "support/runtime.hpp"

namespace korvanest::domain::ports {

// What a COPY's row source answers after each call.
enum class CopyStep { More, End, Abort };
// Appends the next rows (in COPY's text form) to the buffer.
using CopySource = std::function<CopyStep(std::string& buffer)>;

class CopyStreamPort {
 public:
  virtual ~CopyStreamPort() = default;
  // Runs a "COPY ... FROM STDIN" statement in the provider's open
  // transaction, tracked under query_id so that cancel_query stops it, and
  // sends what `source` writes until it answers End; Abort ends the COPY as
  // a failure and the call throws the server's answer. What `source` throws
  // is thrown on once the COPY has ended. None when there is no open
  // transaction or the engine has no such form: `source` was not called.
  virtual Task<std::optional<WriteResult>> copy_rows_in_stream(std::string query_id, std::string statement,
                                                               CopySource source) const = 0;
};

}  // namespace korvanest::domain::ports
