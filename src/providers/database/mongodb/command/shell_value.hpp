// A value of the command language, built from the parse tree before it is
// turned into extended JSON and then BSON.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvanest::providers::database::mongodb {

struct ShellValue;
struct ShellEntry;

struct ShellObject {
  std::vector<ShellEntry> entries;  // in source order; a key may repeat
};
struct ShellArray {
  std::vector<ShellValue> items;
};
struct ShellString {
  std::string text;  // escapes resolved
};
// Exactly one of a non-negative integer, a negative integer or a float (an
// infinity when the text is beyond the largest float, as in JavaScript).
struct ShellNumber {
  std::variant<std::uint64_t, std::int64_t, double> value;
};
struct ShellBoolean {
  bool value = false;
};
struct ShellNull {};
struct ShellCall {
  std::string name;  // a leading `new` is not kept
  std::vector<ShellValue> args;
};
struct ShellRegex {
  std::string pattern;  // as written
  std::string flags;    // empty when none were written
};
struct ShellIdentifier {
  std::string name;
};

struct ShellValue {
  std::variant<ShellObject, ShellArray, ShellString, ShellNumber, ShellBoolean, ShellNull, ShellCall, ShellRegex,
               ShellIdentifier>
      kind;
};

struct ShellEntry {
  std::string key;
  ShellValue value;
};

struct ShellMethodCall {
  std::string name;
  std::vector<ShellValue> args;
};

}  // namespace korvanest::providers::database::mongodb
