// Template parts of CommandCall.
#pragma once

#include <limits>
#include <type_traits>
#include <vector>

namespace korvanest::api {

namespace detail {
// Lets read_json_as pick its sequence branch at compile time. Item exists only in the vector form,
// so it may be named only inside that branch.
template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {
  using Item = U;
};

// The order of the tests matters: bool is an integral type and has to be caught first. Only a
// 32-bit unsigned type is called u32; other widths share a name, so a 32-bit signed target is
// reported as i64.
template <class T>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_integral_v<T> && !std::is_signed_v<T> && sizeof(T) == 4) return "u32";
  else if constexpr (std::is_integral_v<T>) return std::is_signed_v<T> ? "i64" : "u64";
  else if constexpr (std::is_floating_point_v<T>) return "f64";
  else if constexpr (IsVector<T>::value) return "a sequence";
  else return "a value";
}
}  // namespace detail

// Sets ok to true on entry; on failure it clears ok, fills reason and returns an empty T, so
// callers must test ok before using the result. A value of the wrong JSON kind drops out of its
// branch to the type error at the end.
template <class T>
T read_json_as(const json& value, bool& ok, std::string& reason) {
  ok = true;
  if constexpr (std::is_same_v<T, json>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.is_boolean()) return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.is_string()) return value.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      // Compared in 64 bits before the cast, so 4294967296 read as a 32-bit unsigned value is
      // refused instead of wrapping to 0.
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
      ok = false;
      reason = "invalid value: integer `" + value.dump() + "`, expected " + std::string(detail::expected_name<T>());
      return T{};
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      // A non-negative value built in the program (not parsed from text) is
      // held signed; it reads into an unsigned type all the same.
      if constexpr (std::is_signed_v<T>) {
        if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            v <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(v);
      } else {
        // The sign is tested before the cast; otherwise -1 would turn into the largest 64-bit
        // value and, for a 64-bit target, pass the range test.
        if (v >= 0 && static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(v);
      }
      ok = false;
      reason = "invalid value: integer `" + value.dump() + "`, expected " + std::string(detail::expected_name<T>());
      return T{};
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (value.is_number()) return value.get<T>();
  } else if constexpr (detail::IsVector<T>::value) {
    if (value.is_array()) {
      T out;
      out.reserve(value.size());
      for (const auto& item : value) {
        out.push_back(read_json_as<typename detail::IsVector<T>::Item>(item, ok, reason));
        // ok must be tested after each item because the next read sets it to true again and would
        // hide the failure. One bad item discards the whole vector, and reason describes that item
        // without its position.
        if (!ok) return T{};
      }
      return out;
    }
  } else {
    // The condition depends on T, so it fails only when the template is used with an unsupported
    // type.
    static_assert(sizeof(T) == 0, "no JSON reader for this argument type");
  }
  ok = false;
  reason = json_type_error(value, detail::expected_name<T>());
  return T{};
}

template <class T>
T CommandCall::arg(std::string_view key) const {
  // Null counts as present here and goes to the reader, so it is a type error for a string but a
  // valid value when T is json.
  const json& value = json_arg(key);
  bool ok = false;
  std::string reason;
  T out = read_json_as<T>(value, ok, reason);
  if (!ok) fail_arg(key, reason);
  return out;
}

template <class T>
std::optional<T> CommandCall::optional_arg(std::string_view key) const {
  const json* value = find_arg(key);
  if (!value || value->is_null()) return std::nullopt;
  bool ok = false;
  std::string reason;
  T out = read_json_as<T>(*value, ok, reason);
  // A value that is present but unreadable is an error; it does not fall back to nullopt.
  if (!ok) fail_arg(key, reason);
  return out;
}

}  // namespace korvanest::api
