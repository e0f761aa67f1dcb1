// Feedback submission: forwards to its client unchanged.
#pragma once

#include <memory>

#include "services/feedback/http_client.hpp"

namespace korvanest::services::feedback {

class FeedbackService {
 public:
  explicit FeedbackService(std::shared_ptr<FeedbackClient> client) : client_(std::move(client)) {}
  Task<void> submit(FeedbackPayload payload) { return client_->submit(std::move(payload)); }

 private:
  std::shared_ptr<FeedbackClient> client_;
};

}  // namespace korvanest::services::feedback
