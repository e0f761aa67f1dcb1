// The update-availability check: forwards to its client unchanged.
#pragma once

#include <memory>

#include "services/updates/http_client.hpp"

namespace korvanest::services::updates {

class UpdatesService {
 public:
  explicit UpdatesService(std::shared_ptr<UpdatesClient> client) : client_(std::move(client)) {}
  Task<UpdatesBehind> get_behind(std::string current) { return client_->get_behind(std::move(current)); }

 private:
  std::shared_ptr<UpdatesClient> client_;
};

}  // namespace korvanest::services::updates
