// SQL Server runs text on another server that a classifier of this statement
// never sees: OPENQUERY(server, 'text'), OPENROWSET(provider, source, 'text')
// and EXEC ('text') AT server. These find that text so that it is classified
// by the same rules as the statement around it.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace korvanest::sql {

// Whether a text (the passed-through statement) only reads.
using ReadsOnly = std::function<bool(std::string_view)>;

// The statement's OPENQUERY and OPENROWSET calls: true when each passes a
// text that `reads` takes for a read (or passes none: a remote table by
// name, a BULK file), false when one passes anything else, including a text
// that is not one plain literal.
bool mssql_passthrough_reads(std::string_view statement, const ReadsOnly& reads);

// For EXEC ('text' [, values]) AT server: whether its text reads; none when
// the statement is not of that form.
std::optional<bool> mssql_exec_at_reads(std::string_view statement, const ReadsOnly& reads);

}  // namespace korvanest::sql
