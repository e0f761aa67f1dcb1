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
//
// Two things make psql read bytes otherwise than any reading here: a NUL
// byte (psql ends its line there) and a client encoding whose two-byte
// characters can end in a quote or a backslash (SJIS, BIG5, GBK, ...). They
// are noted, and refused only where psql cannot be put in its restricted
// mode, in which it refuses every backslash command itself.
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
  // The line of the first NUL byte.
  std::optional<std::uint64_t> nul_byte_line;
  // The first statement that sets or may set the client encoding to one
  // whose second bytes can be ASCII (or in a way not read here): its line
  // and first words.
  std::optional<std::pair<std::uint64_t, std::string>> encoding_change;
};

// `target`: the database the script is restored into.
PsqlScriptScan scan_psql_script(std::string_view script, std::string_view target);

// The user-facing refusal, or none. `psql_restricted`: psql runs the script
// in its restricted mode, so the NUL byte and the encoding need no refusal.
std::optional<std::string> psql_script_refusal(const PsqlScriptScan& scan, bool psql_restricted);

}  // namespace korvanest::providers::backup_restore
