// Carrying saved connections between installations: the export selects
// connections with the groups they need and the tags they use and seals them
// with the user's password (transfer_envelope.hpp); the import opens such a
// file and merges it into the local store, matching tags by label and groups
// by name under the same parent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/connections/connection_service.hpp"
#include "services/connections/tag_service.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::connections {

struct ExportScope {
  enum class Kind { All, Group, Connection };
  Kind kind = Kind::All;
  std::string id;  // the group or connection id

  bool operator==(const ExportScope&) const = default;
};

// The envelope text. VALID_002 for an empty password (a file that carries
// every credential is never sealed without one), RES_001 for a group or
// connection id that names nothing; the errors of the reads (a secret that
// does not decrypt included) and of the sealing pass unchanged. Blocking.
std::string export_connections(const ConnectionService& connections, const TagService& tags,
                               const ExportScope& scope, std::string_view password);

enum class ImportStrategy { Skip, Overwrite, KeepBoth };

struct ImportResult {
  std::uint32_t connections_imported = 0;
  std::uint32_t connections_skipped = 0;
  std::uint32_t connections_overwritten = 0;
  std::uint32_t groups_created = 0;
  std::uint32_t tags_imported = 0;
  std::vector<std::string> warnings;

  bool operator==(const ImportResult&) const = default;
};

json import_result_to_json(const ImportResult& result);

// Opens the envelope and merges it. A bad envelope, a wrong password or a
// local list that cannot be read stops the import with that error; a tag,
// group or connection that cannot be written becomes a warning. An
// overwritten connection keeps its id and its read-only flag.
Task<ImportResult> import_connections(ConnectionService& connections, const TagService& tags, std::string envelope,
                                      std::string password, ImportStrategy strategy);

// Full Unicode lower-casing of UTF-8 text (bytes that are not UTF-8 are kept).
std::string unicode_lower(std::string_view text);

}  // namespace korvanest::services::connections
