// The statements the stand-in program answers: what tsql, python-tds, the
// window tests and the benchmark ask of it.
#include <cstdio>

#include "providers/database/mssql/ms_catalog_sql.hpp"
#include "tds_standin.hpp"

namespace korvanest::testing::tds {

namespace {

bool demo_starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Semicolons, spaces and line ends come off the back and blanks off the front, so demo_handler()
// can compare whole statements with ==. "SELECT 1; " becomes "SELECT 1", and a string of nothing
// but semicolons and spaces becomes empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ';' || s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  return s.substr(i);
}

bool contains(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

// The declared columns of the demonstration table dbo.types, in the order of
// demo_types_reply().
struct DemoColumn {
  const char* name;
  const char* type;
  const char* max_length;  // CHARACTER_MAXIMUM_LENGTH, or null
  const char* precision;   // NUMERIC_PRECISION, or null
  const char* scale;       // NUMERIC_SCALE, or null
  const char* datetime_precision;
};
// Keep names and order in step with the col() calls of demo_types_reply(): the catalogue answers
// are built from this table, the rows from that function. Sizes are text because cells carry text.
// The "-1" of bin and body is how INFORMATION_SCHEMA reports a (max) type.
constexpr DemoColumn kTypesColumns[] = {
    {"id", "int", nullptr, "10", "0", nullptr},         {"big", "bigint", nullptr, "19", "0", nullptr},
    {"price", "money", nullptr, "19", "4", nullptr},    {"small_price", "smallmoney", nullptr, "10", "4", nullptr},
    {"qty", "numeric", nullptr, "10", "0", nullptr},    {"delta", "decimal", nullptr, "10", "2", nullptr},
    {"flag", "bit", nullptr, nullptr, nullptr, nullptr}, {"ratio", "float", nullptr, "53", nullptr, nullptr},
    {"uid", "uniqueidentifier", nullptr, nullptr, nullptr, nullptr},
    {"day", "date", nullptr, nullptr, nullptr, "0"},     {"at_time", "time", nullptr, nullptr, nullptr, "7"},
    {"stamp", "datetime2", nullptr, nullptr, nullptr, "7"},
    {"stamp_tz", "datetimeoffset", nullptr, nullptr, nullptr, "7"},
    {"legacy", "datetime", nullptr, nullptr, nullptr, "3"}, {"name", "nvarchar", "50", nullptr, nullptr, nullptr},
    {"latin", "varchar", "50", nullptr, nullptr, nullptr}, {"bin", "varbinary", "-1", nullptr, nullptr, nullptr},
    {"body", "nvarchar", "-1", nullptr, nullptr, nullptr},
};

// A null pointer has to become the default Cell, the one used here for NULL, since a Cell cannot
// be built from it as text.
Cell opt(const char* text) { return text ? Cell(text) : Cell(); }

// The numbers after the type are precision, scale and length. The last member holds ready-made
// type bytes and is filled for ColType::Raw columns.
Column text_col(const char* name) { return Column{name, ColType::NVarchar, 18, 0, 0, {}}; }
Column int_col(const char* name) { return Column{name, ColType::Int, 18, 0, 0, {}}; }

Reply one_set(ResultSet set) {
  Reply reply;
  reply.sets.push_back(std::move(set));
  return reply;
}

// Whether an RPC's @P1/@P2 name dbo.types (the catalogue statements' schema and name).
bool asks_for_types(const Request& r) {
  // For sp_executesql, params[0] is the statement and params[1] the declarations, so the first two
  // values sit at 2 and 3. The size test comes first, which also makes a plain batch, having no
  // parameters, answer false.
  return r.params.size() >= 4 && r.params[2].text == "dbo" && r.params[3].text == "types";
}

// The catalogue of the demonstration database: one table, dbo.types, with
// its primary key id.
std::optional<Reply> demo_catalogue(const Request& r, const std::string& sql) {
  namespace cat = providers::database::mssql::catalog_sql;
  // Statements with fixed text are compared whole. Those that vary, for instance by an added
  // WHERE, are recognised by a piece of their text further down.
  if (sql == "SELECT name FROM sys.databases ORDER BY name") {
    return one_set(ResultSet{{text_col("name")}, {{Cell("master")}, {Cell("shop")}}, 0, {}});
  }
  if (sql == "SELECT DB_NAME()") return one_set(ResultSet{{text_col("")}, {{Cell("shop")}}, 0, {}});
  if (contains(sql, "FROM INFORMATION_SCHEMA.TABLES") && contains(sql, "ORDER BY TABLE_SCHEMA, TABLE_NAME")) {
    ResultSet set{{text_col("TABLE_SCHEMA"), text_col("TABLE_NAME"), text_col("TABLE_TYPE")},
                  {{Cell("dbo"), Cell("types"), Cell("BASE TABLE")}}, 0, {}};
    return one_set(std::move(set));
  }
  // The columns are still described when there are no rows, so the client gets an empty result set
  // and not an error.
  if (contains(sql, "FROM INFORMATION_SCHEMA.ROUTINES")) {
    return one_set(ResultSet{{text_col("ROUTINE_NAME"), text_col("ROUTINE_TYPE")}, {}, 0, {}});
  }
  if (contains(sql, "CASE WHEN k.COLUMN_NAME IS NULL THEN 0 ELSE 1 END AS IS_KEY")) {
    // Tables with their columns; with a WHERE, one table's (dbo.types only).
    ResultSet set{{text_col("TABLE_SCHEMA"), text_col("TABLE_NAME"), text_col("COLUMN_NAME"), text_col("DATA_TYPE"),
                   text_col("IS_NULLABLE"), text_col("COLUMN_DEFAULT"), int_col("ORDINAL_POSITION"), int_col("IS_KEY")},
                  {}, 0, {}};
    // Without a WHERE the statement asks for the whole database, which here is the one table. With
    // a WHERE, rows are sent only if the parameters name dbo.types; another table gets the columns
    // and no rows.
    const bool filtered = contains(sql, "WHERE");
    if (!filtered || asks_for_types(r)) {
      int ordinal = 0;
      for (const auto& c : kTypesColumns) {
        ++ordinal;
        // id is the primary key, so it alone is reported as not nullable and with IS_KEY 1.
        const bool key = std::string(c.name) == "id";
        set.rows.push_back({Cell("dbo"), Cell("types"), Cell(c.name), Cell(c.type), Cell(key ? "NO" : "YES"), Cell(),
                            Cell(std::to_string(ordinal)), Cell(key ? "1" : "0")});
      }
    }
    return one_set(std::move(set));
  }
  if (demo_starts_with(sql, "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH")) {
    ResultSet set{{text_col("COLUMN_NAME"), text_col("DATA_TYPE"), int_col("CHARACTER_MAXIMUM_LENGTH"),
                   int_col("NUMERIC_PRECISION"), int_col("NUMERIC_SCALE"), int_col("DATETIME_PRECISION")},
                  {}, 0, {}};
    // The table name alone decides here; the schema in params[2] plays no part. The size test
    // guards the index.
    if (r.params.size() >= 4 && r.params[3].text == "types") {
      for (const auto& c : kTypesColumns) {
        set.rows.push_back({Cell(c.name), Cell(c.type), opt(c.max_length), opt(c.precision), opt(c.scale),
                            opt(c.datetime_precision)});
      }
    }
    return one_set(std::move(set));
  }
  // Worked out once for the statements below. Each still describes its columns when another table
  // is asked for, and what changes is the rows.
  const bool types = asks_for_types(r);
  if (sql == cat::kColumns) {
    ResultSet set{{text_col("COLUMN_NAME"), text_col("DATA_TYPE"), text_col("IS_NULLABLE"), text_col("COLUMN_DEFAULT"),
                   int_col("ORDINAL_POSITION"), int_col("CHARACTER_MAXIMUM_LENGTH"), int_col("NUMERIC_PRECISION"),
                   int_col("NUMERIC_SCALE"), int_col("DATETIME_PRECISION"), text_col("COLLATION_NAME"),
                   Column{"is_identity", ColType::Bit, 18, 0, 0, {}}, text_col("seed"), text_col("increment"),
                   text_col("definition")},
                  {}, 0, {}};
    int ordinal = 0;
    for (const auto& c : kTypesColumns) {
      // Leaves before the first row when the table is not dbo.types, so the described columns go
      // out with an empty body.
      if (!types) break;
      ++ordinal;
      const bool key = std::string(c.name) == "id";
      // Cells are matched to columns by position alone, so a column added above needs its cell at
      // the same place in this list. Defaults, collation, seed, increment and definition are NULL
      // throughout.
      set.rows.push_back({Cell(c.name), Cell(c.type), Cell(key ? "NO" : "YES"), Cell(), Cell(std::to_string(ordinal)),
                          opt(c.max_length), opt(c.precision), opt(c.scale), opt(c.datetime_precision), Cell(),
                          Cell("0"), Cell(), Cell(), Cell()});
    }
    return one_set(std::move(set));
  }
  if (sql == cat::kKeyColumns) {
    ResultSet set{{text_col("CONSTRAINT_TYPE"), text_col("CONSTRAINT_NAME"), text_col("COLUMN_NAME"),
                   int_col("ORDINAL_POSITION")},
                  {}, 0, {}};
    if (types) set.rows.push_back({Cell("PRIMARY KEY"), Cell("pk_types"), Cell("id"), Cell("1")});
    return one_set(std::move(set));
  }
  if (sql == cat::kIndexes) {
    ResultSet set{{text_col("name"), Column{"is_unique", ColType::Bit, 18, 0, 0, {}},
                   Column{"is_primary_key", ColType::Bit, 18, 0, 0, {}}, text_col("type_desc"), text_col("column"),
                   int_col("key_ordinal"), Column{"is_included_column", ColType::Bit, 18, 0, 0, {}}},
                  {}, 0, {}};
    if (types) {
      set.rows.push_back({Cell("pk_types"), Cell("1"), Cell("1"), Cell("CLUSTERED"), Cell("id"), Cell("1"), Cell("0")});
    }
    return one_set(std::move(set));
  }
  if (sql == cat::kForeignKeys || sql == cat::kTriggers || sql == cat::kChecks) {
    // The demonstration table has no foreign keys, triggers or checks, so these three get columns
    // without names and no rows. The width depends on the statement: kTriggers, for example, gives
    // three columns.
    ResultSet set;
    const int n = sql == cat::kForeignKeys ? 8 : sql == cat::kTriggers ? 3 : 2;
    for (int i = 0; i < n; ++i) set.columns.push_back(text_col(""));
    return one_set(std::move(set));
  }
  if (sql == cat::kSize) {
    // This statement gets one row either way. For a table other than dbo.types both of its cells
    // are NULL.
    ResultSet set{{Column{"", ColType::BigInt, 18, 0, 0, {}}, Column{"", ColType::BigInt, 18, 0, 0, {}}},
                  {{types ? Cell("2") : Cell(), types ? Cell("16384") : Cell()}}, 0, {}};
    return one_set(std::move(set));
  }
  if (sql == cat::kObject) {
    ResultSet set{{text_col(""), text_col("")}, {}, 0, {}};
    if (types) set.rows.push_back({Cell("U"), Cell()});
    return one_set(std::move(set));
  }
  // Tells demo_handler() that this was no catalogue statement, so it goes on to its own cases.
  return std::nullopt;
}

}  // namespace

namespace {

// The reply cut down to the named columns, in the order named.
Reply projected(Reply all, const std::string& list) {
  if (trimmed(list) == "*") return all;
  // at() throws when the reply has no result set; serve() turns an exception from a handler into a
  // server error.
  ResultSet& from = all.sets.at(0);
  ResultSet out;
  std::vector<std::size_t> picks;
  std::size_t start = 0;
  // The test is <= so that the piece after a last comma is looked at too: "id," yields "id" and
  // then an empty name, which fails as an unknown column. "id, price" yields picks 0 and 2.
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const std::string name = trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    std::size_t i = 0;
    while (i < from.columns.size() && from.columns[i].name != name) ++i;
    // The search ran off the end, so no column has exactly this name, letter case included. The
    // reply then holds the error alone and drops the columns gathered so far.
    if (i == from.columns.size()) {
      return Reply{{}, {}, ServerError{207, 1, 16, "Invalid column name '" + name + "'."}, {}, false};
    }
    picks.push_back(i);
    out.columns.push_back(from.columns[i]);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // picks holds positions in the full row, so cells follow the order of the select list, and a
  // column named twice is sent twice.
  for (const auto& row : from.rows) {
    std::vector<Cell> cut;
    for (auto i : picks) cut.push_back(row[i]);
    out.rows.push_back(std::move(cut));
  }
  return one_set(std::move(out));
}

}  // namespace

// The first row fills the columns, the second is NULL but for its id, so a reader meets both a
// value and a NULL in the nullable ones. The COUNT answer in demo_handler() is a fixed 2 and must
// change with the number of rows here.
Reply demo_types_reply() {
  ResultSet set;
  // The defaults suit types without a precision of their own. The time types pass scale 7,
  // matching the seven fractional digits in their values.
  auto col = [&](std::string name, ColType type, int precision = 18, int scale = 0) {
    set.columns.push_back(Column{std::move(name), type, precision, scale, 0, {}});
  };
  col("id", ColType::Int);
  col("big", ColType::BigInt);
  col("price", ColType::Money);
  col("small_price", ColType::SmallMoney);
  col("qty", ColType::Numeric, 10, 0);
  col("delta", ColType::Decimal, 10, 2);
  col("flag", ColType::Bit);
  col("ratio", ColType::Float);
  col("uid", ColType::Guid);
  col("day", ColType::Date);
  col("at_time", ColType::Time, 0, 7);
  col("stamp", ColType::Datetime2, 0, 7);
  col("stamp_tz", ColType::DatetimeOffset, 0, 7);
  col("legacy", ColType::Datetime);
  col("name", ColType::NVarchar);
  col("latin", ColType::Varchar);
  col("bin", ColType::VarBinary);
  col("body", ColType::NVarcharMax);
  // Several values show up a lossy reader. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, and -214748.3648 is the lowest smallmoney. The date is a leap day, and the texts go
  // beyond ASCII.
  set.rows.push_back({Cell("1"), Cell("9007199254740993"), Cell("12.5"), Cell("-214748.3648"), Cell("7"),
                      Cell("-1.50"), Cell("1"), Cell("0.5"), Cell("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
                      Cell("2024-02-29"), Cell("23:59:59.9999999"), Cell("2024-01-02 03:04:05.1234567"),
                      Cell("2024-01-02 03:04:05.1234567 +05:30"), Cell("2024-01-02 03:04:05.123"), Cell("Zoë ☃"),
                      Cell("café €"), Cell("DEADBEEF"), Cell("first line\nsecond line")});
  // One default Cell for each column makes a row of NULLs; the id is then set, because that column
  // is declared not nullable.
  set.rows.push_back(std::vector<Cell>(set.columns.size()));
  set.rows.back()[0] = Cell("2");
  Reply reply;
  reply.sets.push_back(std::move(set));
  return reply;
}

Reply demo_more_types_reply() {
  ResultSet set;
  auto col = [&](std::string name, ColType type, bool nullable, std::uint16_t length = 0) {
    // nullable is set after construction because the list covers the first six members only.
    // serve() turns it into the column's flags, 0x0009 for nullable and 0x0008 for not.
    Column c{std::move(name), type, 18, 0, length, {}};
    c.nullable = nullable;
    set.columns.push_back(std::move(c));
  };
  // NOT NULL columns: the fixed forms.
  col("tiny_nn", ColType::TinyInt, false);
  col("small_nn", ColType::SmallInt, false);
  col("int_nn", ColType::Int, false);
  col("big_nn", ColType::BigInt, false);
  col("bit_nn", ColType::Bit, false);
  col("real_nn", ColType::Real, false);
  col("float_nn", ColType::Float, false);
  col("money_nn", ColType::Money, false);
  col("smallmoney_nn", ColType::SmallMoney, false);
  col("datetime_nn", ColType::Datetime, false);
  col("smalldatetime_nn", ColType::SmallDatetime, false);
  // Nullable sizes not in SELECT * FROM types.
  col("tiny", ColType::TinyInt, true);
  col("small", ColType::SmallInt, true);
  col("real_n", ColType::Real, true);
  col("smalldatetime_n", ColType::SmallDatetime, true);
  // Fixed-length character and binary data, padded by the server.
  col("code", ColType::Char, true, 5);
  col("ncode", ColType::NChar, true, 4);
  col("bin4", ColType::Binary, true, 4);
  col("row_version", ColType::Binary, false, 8);
  // The old LOB types, the (max) types, xml, sql_variant and a CLR type.
  col("notes", ColType::Text, true);
  col("nnotes", ColType::NText, true);
  col("picture", ColType::Image, true);
  col("latin_max", ColType::VarcharMax, true);
  col("bin_max", ColType::VarBinaryMax, true);
  col("doc", ColType::Xml, true);
  col("variant", ColType::Variant, true);
  col("node", ColType::Udt, true);
  // The integer, money and date values of the NOT NULL columns lie at one end of their range, such
  // as 255 for tinyint, and the second row mostly takes the other end. The real and float values
  // are exact in binary, so they survive a round trip unchanged.
  set.rows.push_back({Cell("255"), Cell("-32768"), Cell("-2147483648"), Cell("-9223372036854775808"), Cell("1"),
                      Cell("1.5"), Cell("3.25"), Cell("922337203685477.5807"), Cell("214748.3647"),
                      Cell("1753-01-01 00:00:00"), Cell("2079-06-06 23:59:00"), Cell("200"), Cell("-300"),
                      Cell("0.75"), Cell("2024-02-29 12:34:00"), Cell("ab"), Cell("Zoë"), Cell("0102"),
                      Cell("00000000000007D1"), Cell("line one\nline two € ‰"), Cell("Grüße ☃ 𝄞"),
                      Cell("89504E47"), Cell("naïve €"), Cell("00FF10"), Cell("<a b=\"1\">ü</a>"), Cell("42"),
                      Cell("58")});
  std::vector<Cell> second(set.columns.size());
  const char* fixed[] = {"0", "32767", "2147483647", "9223372036854775807", "0", "-0.25", "-2.5",
                         "-922337203685477.5808", "-214748.3648", "9999-12-31 23:59:59.997", "1900-01-01 00:00:00"};
  // The eleven entries of fixed fill the eleven NOT NULL columns at the front, indexes 0 to 10.
  // Adding a column there means adding an entry here.
  for (std::size_t i = 0; i < std::size(fixed); ++i) second[i] = Cell(fixed[i]);
  // Index 18 is row_version, the one NOT NULL column outside that front group. The cells left over
  // stay NULL.
  second[18] = Cell("FFFFFFFFFFFFFFFF");
  set.rows.push_back(std::move(second));
  Reply reply;
  reply.sets.push_back(std::move(set));
  return reply;
}

Reply demo_collated_reply(bool utf8) {
  ResultSet set;
  std::vector<Cell> row;
  std::vector<std::pair<std::uint16_t, const char*>> texts(std::begin(kCollatedTexts), std::end(kCollatedTexts));
  // Replaces the whole list, so the UTF-8 reply has one column.
  if (utf8) texts = {kUtf8CollatedText};
  for (const auto& [code_page, text] : texts) {
    // Columns and cells are added in the same pass and so stay paired. The name comes from the
    // code page: 1252 gives c1252.
    Column c{"c" + std::to_string(code_page), ColType::Varchar, 18, 0, 40, {}};
    c.code_page = code_page;
    set.columns.push_back(std::move(c));
    row.push_back(Cell(text));
  }
  set.rows.push_back(std::move(row));
  Reply reply;
  reply.sets.push_back(std::move(set));
  return reply;
}

Reply demo_legacy_reply() {
  // varchar(100) in Latin1_General_CI_AS (code page 1252), sent as raw bytes:
  // 0x81 is a byte that code page leaves undefined.
  ResultSet set;
  // The lengths are passed because the bytes contain zeros, at which a plain literal would end.
  // After the type byte comes the size, low byte first: 64 00 is 100. The five collation bytes
  // follow.
  const std::string info = std::string("\xA7\x64\x00", 3) + std::string("\x09\x04\xD0\x00\x34", 5);
  set.columns.push_back(Column{"latin", ColType::Raw, 18, 0, 0, info});
  set.columns.push_back(Column{"n", ColType::Int, 18, 0, 0, {}});
  const std::string bytes("a\x80\x81\xE9z", 5);
  // A Raw cell brings its own length prefix, here two bytes, low byte first. The 5 must equal the
  // size of bytes; a mismatch would make the client misread what follows.
  set.rows.push_back({Cell(std::string("\x05\x00", 2) + bytes), Cell("5")});
  set.rows.push_back({Cell(std::string("\x02\x00", 2) + "ok"), Cell("6")});
  return one_set(std::move(set));
}

// Cases are tried from top to bottom and the first match wins. An empty result is no failure:
// serve() then tries its built-in answers and, after those, replies with an error.
std::optional<Reply> demo_handler(const Request& request, std::uint64_t bench_rows) {
  const std::string sql = trimmed(request.sql);
  // Read as typed, or paged by the program.
  if (contains(sql, "SELECT latin, n FROM legacy")) return demo_legacy_reply();
  if (sql == "SELECT * FROM types") return demo_types_reply();
  if (sql == "SELECT * FROM more_types") return demo_more_types_reply();
  if (sql == "SELECT * FROM collated") return demo_collated_reply(false);
  if (sql == "SELECT * FROM collated_utf8") return demo_collated_reply(true);
  if (sql == "SELECT * FROM missing") {
    return Reply{{}, {}, ServerError{208, 1, 16, "Invalid object name 'missing'."}, {}, false};
  }
  // The delay is 30 seconds whatever the statement says. serve() waits it out unless the client
  // sends an attention, which makes this the statement for trying out cancelling.
  if (demo_starts_with(sql, "WAITFOR DELAY")) return Reply{{}, {}, {}, std::chrono::milliseconds(30000), false};
  if (sql == "SELECT * FROM bench_rows") {
    ResultSet set;
    set.columns = {Column{"id", ColType::Int},           Column{"big", ColType::BigInt},
                   Column{"amount", ColType::Numeric, 18, 4}, Column{"price", ColType::Money},
                   Column{"stamp", ColType::Datetime2, 0, 7}, Column{"uid", ColType::Guid},
                   Column{"name", ColType::NVarchar, 18, 0, 50, {}}, Column{"flag", ColType::Bit}};
    // Rows are made one at a time while serve() sends them, so a large bench_rows does not have to
    // fit in memory.
    set.generated_rows = bench_rows;
    set.generate = [](std::uint64_t i, std::vector<Cell>& row) {
      char uid[40];
      // Twelve hex digits complete the GUID, so row 255 ends in 0000000000ff. Its 36 characters
      // and the closing zero fit the buffer.
      std::snprintf(uid, sizeof uid, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(i));
      // The whole row is assigned anew, so serve() can pass the same vector each time. The price
      // wraps at 100000 to stay small: row 123456 costs 23456.5.
      row = {Cell(std::to_string(i)),
             Cell(std::to_string(9007199254740993ULL + i)),
             Cell(std::to_string(i) + ".1250"),
             Cell(std::to_string(i % 100000) + ".5"),
             Cell("2024-01-02 03:04:05.1234567"),
             Cell(uid),
             Cell("row " + std::to_string(i)),
             Cell(i % 2 ? "1" : "0")};
    };
    Reply reply;
    reply.sets.push_back(std::move(set));
    return reply;
  }
  if (auto catalogue = demo_catalogue(request, sql)) return catalogue;
  // An empty Reply means success without rows; no transaction is kept.
  if (sql == "BEGIN TRANSACTION" || sql == "COMMIT TRANSACTION" || sql == "ROLLBACK TRANSACTION") return Reply{};
  // The table read by name, as the table view and typed queries do (paged or
  // not): its rows, its count, an edit of a row.
  for (const char* from : {" FROM [shop].[dbo].[types]", " FROM [dbo].[types]", " FROM dbo.types"}) {
    // What follows the table name is not read, so a WHERE, an ORDER BY or a paging clause does not
    // change the rows sent.
    const auto at = sql.find(from);
    if (at == std::string::npos) continue;
    if (contains(sql, "COUNT(")) {
      return one_set(ResultSet{{Column{"", ColType::Int, 18, 0, 0, {}}}, {{Cell("2")}}, 0, {}});
    }
    // The select list of the innermost SELECT: "*" or plain column names.
    const auto select = sql.rfind("SELECT ", at);
    // Skips the seven characters of "SELECT ". In "SELECT id FROM dbo.types" select is 0 and at is
    // 9, so two characters from position 7 are taken: "id".
    return select == std::string::npos ? demo_types_reply() : projected(demo_types_reply(), sql.substr(select + 7, at - select - 7));
  }
  if (demo_starts_with(sql, "UPDATE ") && (contains(sql, "[dbo].[types]") || contains(sql, "dbo.types"))) {
    Reply reply;
    // Reports one row changed. The demonstration rows are built afresh for each request, so a
    // later read shows the old values.
    reply.counts.push_back(1);
    return reply;
  }
  if (request.kind == Request::Kind::Rpc && demo_starts_with(sql, "SELECT @P")) {
    // Echoes each value back with the type it was sent as.
    ResultSet set;
    std::vector<Cell> row;
    // The first two parameters are the statement and its declarations, so the value at index 2
    // becomes column v1. type_info and value are the bytes read_param() kept, length prefix
    // included, which lets a Raw column send them back unaltered.
    for (std::size_t i = 2; i < request.params.size(); ++i) {
      set.columns.push_back(Column{"v" + std::to_string(i - 1), ColType::Raw, 18, 0, 0, request.params[i].type_info});
      row.push_back(Cell(request.params[i].value));
    }
    set.rows.push_back(std::move(row));
    Reply reply;
    reply.sets.push_back(std::move(set));
    return reply;
  }
  return std::nullopt;
}

}  // namespace korvanest::testing::tds
