#include "services/connections/secret_text.hpp"

#include <openssl/crypto.h>

namespace korvanest::services::connections {

void SecretText::wipe() noexcept {
  // OPENSSL_cleanse is not optimised away, unlike a memset before free.
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  OPENSSL_cleanse(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace korvanest::services::connections
