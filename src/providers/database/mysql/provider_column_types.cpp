// The column-type resolver: a table's declared column types from
// information_schema.columns, read on a pool connection of its own.
#include <cctype>
#include <charconv>
#include <chrono>

#include "providers/database/mysql/my_values.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "providers/database/mysql/schema_internal.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::database::mysql {

using namespace schema_detail;

namespace {

// A catalogue text column read by name, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> lossy_text(const MyRows& rows, std::size_t index, std::string_view column) {
  // Labels are compared without regard to ASCII case, because a server may report catalogue
  // columns as COLUMN_NAME while the callers ask for column_name. The first field that matches
  // decides the result.
  for (std::size_t i = 0; i < rows.fields.size(); ++i) {
    const auto& name = rows.fields[i].name;
    // The size test has to come first: std::equal reads as many characters from the wanted name as
    // the field's name has, and would run past the end of a shorter one.
    if (name.size() != column.size() ||
        !std::equal(name.begin(), name.end(), column.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    // A NULL value, a row too short and a column that is absent all come back as nullopt, so
    // callers cannot tell them apart.
    if (i >= rows.rows[index].size() || !rows.rows[index][i]) return std::nullopt;
    const std::string_view bytes = *rows.rows[index][i];
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t p = 0; p < bytes.size();) {
      // A length of 0 marks a byte that starts no valid sequence. It is replaced and stepped over
      // alone, so the bytes a, FF, b become a, U+FFFD, b; without that step the loop would never
      // end.
      const auto n = utf8_sequence_length(bytes, p);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++p;
      } else {
        out.append(bytes.substr(p, n));
        p += n;
      }
    }
    return out;
  }
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 are where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A catalogue figure that fits one byte (precision and scale), else none.
std::optional<std::uint8_t> small_figure(std::optional<std::int64_t> v) {
  // The range is tested before the narrowing cast, which would otherwise turn 256 into 0.
  if (!v || *v < 0 || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

// The first number in parentheses of a declared type: varchar(255) → 255,
// decimal(10,2) → 10, int(11) unsigned → 11.
std::optional<std::uint32_t> declared_length(std::string_view column_type) {
  const auto open = column_type.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t p = open + 1;
  while (p < column_type.size() && std::isspace(static_cast<unsigned char>(column_type[p]))) ++p;
  // from_chars stops at the first non-digit, so the comma in decimal(10,2) ends the number at 10.
  // For enum('a','b') it meets a quote, and a number beyond 32 bits is out of range: both give
  // none.
  std::uint32_t v = 0;
  const auto* first = column_type.data() + p;
  const auto* last = column_type.data() + column_type.size();
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end == first) return std::nullopt;
  return v;
}

// The comparison is exact, so the type must already be in lower case.
bool is_integer_type(std::string_view data_type) {
  return data_type == "tinyint" || data_type == "smallint" || data_type == "mediumint" || data_type == "int" ||
         data_type == "integer" || data_type == "bigint";
}

// The placeholders take the database first and the table second. The results are read by name, and
// the ordering gives the descriptors in the table's own column order.
constexpr std::string_view kColumnMetadataSql =
    "SELECT\n"
    "    column_name,\n"
    "    data_type,\n"
    "    column_type,\n"
    "    is_nullable,\n"
    "    character_maximum_length,\n"
    "    numeric_precision,\n"
    "    numeric_scale,\n"
    "    character_set_name,\n"
    "    collation_name\n"
    "  FROM information_schema.columns\n"
    "  WHERE table_schema = ? AND table_name = ?\n"
    "  ORDER BY ordinal_position";

class MysqlColumnTypeResolver final : public ports::ColumnTypeResolver {
 public:
  explicit MysqlColumnTypeResolver(std::shared_ptr<MyPool> pool) : pool_(std::move(pool)) {}
  // A refused catalogue (no privilege on the table or the schema) gives no
  // descriptions; any other failure is an error naming the table.
  Task<std::vector<domain::ColumnDescriptor>> fetch_table_columns(std::string database,
                                                                  std::string table) const override {
    std::vector<std::string> names{database, table};
    MyRows rows;
    std::optional<MyError> failure;
    try {
      // The lease ends with the try block, so the connection is not held while the rows are turned
      // into descriptors.
      auto lease = co_await pool_->acquire();
      rows = co_await lease->read_catalogue(std::string(kColumnMetadataSql), text_params(names));
    } catch (const MyError& e) {
      failure = e;
    }
    if (failure) {
      // 1044 is access denied to a database and 1142 a command denied on a table. The empty list
      // returned here looks the same to the caller as that of a table with no catalogue rows.
      if (failure->number() == 1044 || failure->number() == 1142 || failure->sqlstate() == "42000") {
        co_return std::vector<domain::ColumnDescriptor>{};
      }
      throw driver_error(ErrorCode::QUERY_001,
                         "information_schema.columns lookup failed for " + database + "." + table + ": ", *failure);
    }
    std::vector<domain::ColumnDescriptor> out;
    const auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      Row row(rows, i);
      domain::ColumnDescriptor d;
      d.column = lossy_text(rows, i, "column_name").value_or(std::string());
      d.native_type_name = lossy_text(rows, i, "column_type").value_or(std::string());
      // Lowered before use, since both the editability lookup and is_integer_type below work from
      // this value.
      d.data_type = lower(lossy_text(rows, i, "data_type").value_or(std::string()));
      d.editability = data_type_editability(d.data_type);
      d.nullable = lossy_text(rows, i, "is_nullable").value_or(std::string()) == "YES";
      const auto declared = lower(d.native_type_name);
      d.is_unsigned = declared.find("unsigned") != std::string::npos;
      d.precision = small_figure(row.i64("numeric_precision"));
      d.scale = small_figure(row.i64("numeric_scale"));
      // The same number means different things by type: int(11) gives display_width 11,
      // varchar(255) gives length 255. A plain int has no parentheses and leaves display_width
      // unset.
      if (is_integer_type(d.data_type)) d.display_width = declared_length(declared);
      else d.length = declared_length(declared);
      d.character_set = lossy_text(rows, i, "character_set_name");
      d.collation = lossy_text(rows, i, "collation_name");
      d.fetched_at = now;
      out.push_back(std::move(d));
    }
    co_return out;
  }

 private:
  std::shared_ptr<MyPool> pool_;
};

}  // namespace

// Gives null when there is no pool, so callers must check. The resolver shares ownership of the
// pool it was made with.
std::shared_ptr<ports::ColumnTypeResolver> MysqlProvider::column_type_resolver() const {
  auto pool = current_pool();
  if (!pool) return nullptr;
  return std::make_shared<MysqlColumnTypeResolver>(std::move(pool));
}

}  // namespace korvanest::providers::database::mysql
