// The plain-restore script scan on arbitrary bytes: no crash, no hang, and
// what it reports holds together: the allowed backslash lines are whole
// lines of the script, in order, each one of pg_dump's; the refused line and
// the NUL byte's line lie in the script; a refused script always has a
// refusal text, whether psql can be restricted or not.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "providers/backup_restore/utils/psql_script_scan.hpp"

using namespace korvanest::providers::backup_restore;

namespace {

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

std::uint64_t line_count(std::string_view text) {
  return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

bool pg_dump_line(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  for (std::string_view name : {"\\restrict", "\\unrestrict", "\\connect", "\\c"}) {
    if (line.substr(0, name.size()) != name || line.size() == name.size()) continue;
    if (line[name.size()] == ' ' || line[name.size()] == '\t') return true;
  }
  return false;
}

void check(std::string_view text) {
  const PsqlScriptScan scan = scan_psql_script(text, "shop");
  std::uint64_t at = 0;
  for (const auto& [begin, end] : scan.allowed_lines) {
    if (begin < at || end <= begin || end > text.size()) fault("allowed lines overlap or leave the script", text);
    if (begin > 0 && text[begin - 1] != '\n') fault("an allowed line that does not start a line", text);
    if (end < text.size() && text[end - 1] != '\n') fault("an allowed line that does not end a line", text);
    if (!pg_dump_line(text.substr(begin, end - begin))) fault("an allowed line pg_dump does not write", text);
    at = end;
  }
  const std::uint64_t lines = line_count(text);
  if (scan.refused && (scan.refused->first == 0 || scan.refused->first > lines)) fault("refused line out of range", text);
  const bool nul = text.find('\0') != std::string_view::npos;
  if (nul != scan.nul_byte_line.has_value()) fault("a NUL byte missed or made up", text);
  if (scan.nul_byte_line && (*scan.nul_byte_line == 0 || *scan.nul_byte_line > lines)) fault("NUL line out of range", text);
  if (scan.encoding_change && (scan.encoding_change->first == 0 || scan.encoding_change->first > lines)) {
    fault("encoding line out of range", text);
  }
  const auto restricted = psql_script_refusal(scan, true);
  const auto unrestricted = psql_script_refusal(scan, false);
  if (scan.refused && !restricted) fault("a refused command without a refusal", text);
  if (restricted && !unrestricted) fault("refused under psql's restriction only", text);
  if ((nul || scan.encoding_change) && !unrestricted) fault("a NUL byte or encoding switch let through without \\restrict", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
