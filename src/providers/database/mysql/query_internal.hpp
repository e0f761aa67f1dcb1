// What the statement files share and mysql_provider.hpp keeps private: the
// dialect, a statement on a transaction's connection or on the text
// protocol, the paged form of a page, and the sizes of a stream's batches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "providers/database/mysql/mysql_provider.hpp"
#include "sql/auto_limit_wrap.hpp"
#include "sql/sql_quote.hpp"

namespace korvanest::providers::database::mysql {

namespace sql = korvanest::sql;

namespace query_detail {

inline constexpr auto kDialect = sql::SqlDialect::Mysql;
inline constexpr auto kParser = sql::ParserDialect::Mysql;

// The statement helpers the streaming and tracked paths share with plain
// execution; each is defined, and described, in provider_query.cpp.
void require_single_statement(std::string_view text);
Task<MyRows> run_text(MyConnection& conn, std::string_view text);
Task<MyRows> run_in_transaction(MyConnection& conn, std::string_view text, const MyParams& params, bool bound);
QueryResult result_of(const MyRows& rows);
std::size_t batch_limit(std::size_t index, std::size_t rows_per_batch);
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start);
Task<sql::PagedQuery> page_on(MyConnection& conn, const MysqlProvider::Page& page);
MyError in_user_text(const MyError& e, const std::optional<sql::PagedQuery>& paged);

}  // namespace query_detail

}  // namespace korvanest::providers::database::mysql
