// What a plain SQL script would make psql do besides sending statements:
// its backslash commands, found the way psql's own lexer finds them (a
// backslash outside every comment, string, quoted name and dollar-quoted
// body, and outside the data lines of COPY ... FROM stdin).
//
// A restore runs only the backslash lines pg_dump itself writes: the
// \restrict / \unrestrict pair around its output and a \connect to the
// database being restored into. Any other one (\! runs a shell command,
// \o and \w write files, \set changes how psql goes on) refuses the script.
//
// psql lexes each line under the server's standard_conforming_strings as it
// stands then, which a script can switch; the scan reads the script both
// ways and refuses what either reading finds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanest::providers::backup_restore {

struct PsqlScriptScan {
  // The first refused backslash command: its line (from 1) and name.
  std::optional<std::pair<std::uint64_t, std::string>> refused;
  // Byte ranges [begin, end) of the allowed backslash lines, line feed
  // included, in script order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> allowed_lines;
};

// `target`: the database the script is restored into.
PsqlScriptScan scan_psql_script(std::string_view script, std::string_view target);

// The user-facing refusal, or none.
std::optional<std::string> psql_script_refusal(const PsqlScriptScan& scan);

}  // namespace korvanest::providers::backup_restore
