// Promotional notices: forwards to its client unchanged.
#pragma once

#include <memory>

#include "services/promo/client.hpp"

namespace korvanest::services::promo {

class PromoService {
 public:
  explicit PromoService(std::shared_ptr<PromoClient> client) : client_(std::move(client)) {}
  Task<std::optional<ActivePromo>> fetch() { return client_->fetch(); }

 private:
  std::shared_ptr<PromoClient> client_;
};

}  // namespace korvanest::services::promo
