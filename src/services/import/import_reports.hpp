// The account a failed or cancelled SQL dump import gives in its summary.
// import_reports.cpp also holds a row import's progress and summary and the
// service's warning for a table that cannot roll back.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <utility>

#include "services/import/import_types.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::import {

// Where a dump import stood when it stopped.
struct DumpStop {
  std::uint64_t executed = 0;         // the statements that ran
  std::uint64_t rows = 0;             // the rows they touched
  std::uint64_t kept_statements = 0;  // the last one the server committed on its own, or 0
  std::uint64_t kept_rows = 0;        // the rows touched up to it
  // The positions of the statements that commit implicitly.
  const std::unordered_set<std::uint64_t>& commits;
  // The positions and lines of the last statements handed out.
  const std::deque<std::pair<std::uint64_t, std::uint64_t>>& lines;
};

// Marks the failing statement skipped and says in the summary's errors where
// the import stopped and what the server kept; a cancel is only marked.
void tell_dump_failure(const AppError& failure, const DumpStop& stop, ImportSummary& summary);

}  // namespace korvanest::services::import
