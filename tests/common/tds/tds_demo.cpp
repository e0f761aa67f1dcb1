// The statements the stand-in program answers: what tsql, python-tds, the
// window tests and the benchmark ask of it.
#include <cstdio>

#include "tds_standin.hpp"

namespace korvanest::testing::tds {

namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ';' || s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

Reply demo_types_reply() {
  ResultSet set;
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
  set.rows.push_back({Cell("1"), Cell("9007199254740993"), Cell("12.5"), Cell("-214748.3648"), Cell("7"),
                      Cell("-1.50"), Cell("1"), Cell("0.5"), Cell("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
                      Cell("2024-02-29"), Cell("23:59:59.9999999"), Cell("2024-01-02 03:04:05.1234567"),
                      Cell("2024-01-02 03:04:05.1234567 +05:30"), Cell("2024-01-02 03:04:05.123"), Cell("Zoë ☃"),
                      Cell("café €"), Cell("DEADBEEF"), Cell("first line\nsecond line")});
  set.rows.push_back(std::vector<Cell>(set.columns.size()));
  set.rows.back()[0] = Cell("2");
  Reply reply;
  reply.sets.push_back(std::move(set));
  return reply;
}

std::optional<Reply> demo_handler(const Request& request, std::uint64_t bench_rows) {
  const std::string sql = trimmed(request.sql);
  if (sql == "SELECT * FROM types") return demo_types_reply();
  if (sql == "SELECT * FROM missing") {
    return Reply{{}, {}, ServerError{208, 1, 16, "Invalid object name 'missing'."}, {}, false};
  }
  if (starts_with(sql, "WAITFOR DELAY")) return Reply{{}, {}, {}, std::chrono::milliseconds(30000), false};
  if (sql == "SELECT * FROM bench_rows") {
    ResultSet set;
    set.columns = {Column{"id", ColType::Int},           Column{"big", ColType::BigInt},
                   Column{"amount", ColType::Numeric, 18, 4}, Column{"price", ColType::Money},
                   Column{"stamp", ColType::Datetime2, 0, 7}, Column{"uid", ColType::Guid},
                   Column{"name", ColType::NVarchar, 18, 0, 50, {}}, Column{"flag", ColType::Bit}};
    set.generated_rows = bench_rows;
    set.generate = [](std::uint64_t i, std::vector<Cell>& row) {
      char uid[40];
      std::snprintf(uid, sizeof uid, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(i));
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
  if (request.kind == Request::Kind::Rpc && starts_with(sql, "SELECT @P")) {
    // Echoes each value back with the type it was sent as.
    ResultSet set;
    std::vector<Cell> row;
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
