// The rule for SQLite connections that run statements someone else wrote
// (the assistant's reads, a restore's SQL script): no statement may open,
// create or let go of another database file. ATTACH and VACUUM INTO both
// reach the authorizer as an attach of their file; a plain VACUUM's own
// temporary database (an empty name) is no file of the user's.
#pragma once

#include <sqlite3.h>

namespace korvanest::providers::database::sqlite {

inline int refuse_other_database_files(void*, int action, const char* file, const char*, const char*, const char*) {
  if (action == SQLITE_DETACH) return SQLITE_DENY;
  if (action == SQLITE_ATTACH && !(file && file[0] == '\0')) return SQLITE_DENY;
  return SQLITE_OK;
}

inline void guard_other_database_files(sqlite3* db) { sqlite3_set_authorizer(db, &refuse_other_database_files, nullptr); }

// What to tell the user when a statement was refused by that rule.
inline constexpr const char* kOtherDatabaseFilesRefused =
    "the script attaches, detaches or writes another database file (ATTACH, DETACH or VACUUM INTO), which is "
    "not run here";

}  // namespace korvanest::providers::database::sqlite
