/*
 * Feeds the nlohmann parser's events into a Builder that makes the value tree and records the
 * first repeated object member. parse_noting_duplicate hands that record to its caller, parse
 * turns it into a DecodeError, and parse_object further demands an object at the top. The getters
 * then read single members out of such an object and throw DecodeError, with the member's name,
 * when one does not fit.
 */
#include "support/strict_json.hpp"

#include <limits>
#include <vector>

namespace korvanest::strict_json {

namespace {

// Builds the value as the library's own reader does, in the same single
// pass, and notes the first object member given twice. Containers on the
// stack stay put: a parent only grows again after its child has ended.
class Builder {
 public:
  using string_t = json::string_t;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using binary_t = json::binary_t;

  // Keeps a reference to the caller's optional, which must outlive the builder.
  explicit Builder(std::optional<Duplicate>& duplicate) : duplicate_(duplicate) {}

  json& root() { return root_; }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  // The parser's handler interface asks for this method, though JSON text has no binary values.
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    // place() must run before the push, because it looks at the top of the stack to find the
    // parent.
    json* object = place();
    *object = json::object();
    stack_.push_back(object);
    return true;
  }
  bool key(string_t& name) {
    auto& members = stack_.back()->get_ref<json::object_t&>();
    // A repeated name keeps its first position and takes the later value: {"a":1,"b":2,"a":3} ends
    // as a = 3, b = 2.
    auto [it, inserted] = members.emplace(std::move(name), nullptr);
    if (!inserted) {
      it->second = nullptr;
      // Uses it->first because `name` was passed on as movable. The test keeps the first duplicate
      // when more follow.
      if (!duplicate_) note_duplicate(it->first);
    }
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* array = place();
    *array = json::array();
    stack_.push_back(array);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Throwing here ends the parse at once, so the result of sax_parse needs no check.
    throw DecodeError(std::string("invalid JSON: ") + e.what());
  }

 private:
  // Stores a finished scalar at place(); returning true tells the parser to go on.
  template <class V>
  bool put(V&& value) {
    *place() = json(std::forward<V>(value));
    return true;
  }

  // The place of the next value: the root, an array's new last element, or
  // the member whose name was just read.
  json* place() {
    if (stack_.empty()) return &root_;
    if (stack_.back()->is_array()) {
      auto& items = stack_.back()->get_ref<json::array_t&>();
      // Adds a null element for the caller to overwrite. The pointer holds until this array grows
      // again.
      items.emplace_back();
      return &items.back();
    }
    return slot_;
  }

  // The steps down to the current object: in each container on the way the
  // value being read is its last element (objects keep their order).
  void note_duplicate(const std::string& name) {
    Duplicate found;
    // Stops short of the top of the stack, which is the object with the repeated member. For
    // [0,{"p":{"x":1,"x":2}}] the path is "1", "p" and the key "x".
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const json& container = *stack_[i];
      if (container.is_array()) {
        found.path.push_back(std::to_string(container.size() - 1));
      } else {
        const auto& members = container.get_ref<const json::object_t&>();
        // The member holding the next container on the stack.
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
          if (&it->second == stack_[i + 1]) {
            found.path.push_back(it->first);
            break;
          }
        }
      }
    }
    found.key = name;
    duplicate_ = std::move(found);
  }

  std::optional<Duplicate>& duplicate_;
  json root_;
  std::vector<json*> stack_;
  // Set by key() and used by the next place() in an object. A nested object overwrites it, which
  // does no harm, as the outer one gets another key() before its next value.
  json* slot_ = nullptr;
};

}  // namespace

json parse_noting_duplicate(std::string_view text, std::optional<Duplicate>& duplicate) {
  // Clears what an earlier call left; the builder takes an empty optional to mean that no
  // duplicate was seen yet.
  duplicate.reset();
  Builder builder(duplicate);
  try {
    json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const json::exception& e) {
    throw DecodeError(std::string("invalid JSON: ") + e.what());
  }
  return std::move(builder.root());
}

json parse(std::string_view text) {
  std::optional<Duplicate> duplicate;
  json value = parse_noting_duplicate(text, duplicate);
  // Checked after the whole text was read, so malformed JSON is reported ahead of a duplicate.
  if (duplicate) throw DecodeError("duplicate field `" + duplicate->key + "`");
  return value;
}

json parse_object(std::string_view text) {
  json value = parse(text);
  if (!value.is_object()) throw DecodeError("invalid type: expected an object");
  return value;
}

namespace {

// Returns a pointer into `object`, valid while that is alive and unchanged, or null when the
// member is absent.
const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void missing(std::string_view key) { throw DecodeError("missing field `" + std::string(key) + "`"); }
[[noreturn]] void wrong(std::string_view key, std::string_view expected) {
  throw DecodeError("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

}  // namespace

std::string required_string(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) missing(key);
  if (!v->is_string()) wrong(key, "a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const json& object, std::string_view key) {
  const json* v = member(object, key);
  // Absence alone gives nullopt; a member that is present but null throws below.
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong(key, "a string");
  return v->get<std::string>();
}

std::int64_t required_i64(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) missing(key);
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // too, so this test comes first. 9223372036854775808 is refused here instead of turning negative
  // in the cast.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) wrong(key, "a 64-bit integer");
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  // Reached by fractions, by non-numbers and by integers too large for 64 bits, which the parser
  // stores as floating point.
  wrong(key, "a 64-bit integer");
}

bool required_bool(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) missing(key);
  if (!v->is_boolean()) wrong(key, "a boolean");
  return v->get<bool>();
}

}  // namespace korvanest::strict_json
