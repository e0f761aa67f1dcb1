// An immutable text shared by the copies of a record (connection and group
// ids), compared by value.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace korvanest::domain::connection {

class SharedText {
 public:
  SharedText() : text_(empty()) {}
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string(text)) {}                                // NOLINT

  const std::string& str() const { return *text_; }
  operator std::string_view() const { return *text_; }  // NOLINT

  friend bool operator==(const SharedText& a, const SharedText& b) { return *a.text_ == *b.text_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return *a.text_ == b; }

 private:
  static const std::shared_ptr<const std::string>& empty() {
    static const auto value = std::make_shared<const std::string>();
    return value;
  }

  std::shared_ptr<const std::string> text_;
};

}  // namespace korvanest::domain::connection
