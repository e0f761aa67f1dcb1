// Statements that make MySQL and MariaDB end the open transaction on their
// own: the server commits it before the statement runs (DDL, account and
// table-maintenance statements, LOCK TABLES, ...), so a later ROLLBACK can no
// longer take back what came before. Read through the lexer, MySQL's
// executable comments as the code they are. Transaction control itself
// (BEGIN, START TRANSACTION, SET autocommit) is not judged here: the session
// handles it as the transaction's own end.
#pragma once

#include <string_view>

#include "sql/sql_types.hpp"

namespace korvanest::sql {

// False for every dialect but MySQL's (the other engines run DDL inside the
// transaction or refuse it there).
bool causes_implicit_commit(std::string_view statement, SqlDialect dialect);

}  // namespace korvanest::sql
