// A text that is overwritten with zeros when it is released: first its used
// length, then its whole allocated capacity (the small-string buffer of a
// moved-from text included).
#pragma once

#include <string>
#include <string_view>

namespace korvanest::services::connections {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  // Zeroes the bytes in place and leaves the text empty.
  void wipe() noexcept;

 private:
  std::string text_;
};

}  // namespace korvanest::services::connections
