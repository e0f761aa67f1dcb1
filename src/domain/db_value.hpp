// One bound parameter value (or one cell before it becomes JSON) as it
// travels from the execution service to a database provider.
//
// The tag order is fixed; the engines switch on it. Every alternative owns its
// payload, so copying a DbValue copies its text, bytes, list or JSON tree.
// UInt64 carries non-negative integers above the signed 64-bit range exactly;
// it comes last so that the other tags keep their values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanest::domain {

using json = nlohmann::ordered_json;

struct DbValue;

struct DbNull {
  bool operator==(const DbNull&) const = default;
};
// An exact decimal number written as text ("12.50").
struct DbDecimal {
  std::string text;
  bool operator==(const DbDecimal&) const = default;
};
// An interval written as the engine's text ("1 day 02:00:00").
struct DbInterval {
  std::string text;
  bool operator==(const DbInterval&) const = default;
};
// Time of day since midnight, nanosecond precision.
struct DbTime {
  std::chrono::nanoseconds since_midnight{0};
  bool operator==(const DbTime&) const = default;
};
// An instant with the fixed UTC offset it was written with.
struct DbDatetime {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};
  std::int32_t offset_seconds = 0;
  bool operator==(const DbDatetime&) const = default;
};
struct DbUuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const DbUuid&) const = default;
};
// IPv4 addresses use the first four bytes.
struct DbInet {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const DbInet&) const = default;
};
struct DbArray {
  std::vector<DbValue> items;
  bool operator==(const DbArray&) const;
};
// MongoDB extended JSON, kept apart from plain JSON.
struct DbEjson {
  json value;
  bool operator==(const DbEjson&) const = default;
};

using DbBytes = std::vector<std::uint8_t>;

enum class DbValueTag : std::uint8_t {
  Null = 0,
  Bool,
  Int32,
  Int64,
  Float32,
  Float64,
  String,
  Bytes,
  Decimal,
  Date,
  Time,
  Datetime,
  Interval,
  Uuid,
  Inet,
  Array,
  Json,
  Ejson,
  UInt64,
};

struct DbValue {
  using Storage = std::variant<DbNull, bool, std::int32_t, std::int64_t, float, double, std::string, DbBytes, DbDecimal,
                               std::chrono::year_month_day, DbTime, DbDatetime, DbInterval, DbUuid, DbInet, DbArray,
                               json, DbEjson, std::uint64_t>;
  Storage value;

  DbValue() = default;
  template <class T>
    requires std::is_constructible_v<Storage, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, DbValue>)
  DbValue(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  DbValueTag tag() const noexcept { return static_cast<DbValueTag>(value.index()); }
  bool is_null() const noexcept { return tag() == DbValueTag::Null; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  bool operator==(const DbValue&) const = default;
};

// "Null", "Bool", ... "UInt64": the variant's name, used in diagnostics.
std::string_view db_value_tag_name(DbValueTag tag);

struct QueryParamInput;

// One value per parameter, chosen by the JSON type of its value: null, boolean,
// signed 64-bit integer, unsigned integer above that range (exact), other
// numbers as Float64, strings unchanged, binary values as Bytes, arrays and
// objects as their compact JSON text. Never fails.
std::vector<DbValue> params_to_db_values(const std::vector<QueryParamInput>& params);
DbValue json_to_db_value(const json& value);

}  // namespace korvanest::domain
