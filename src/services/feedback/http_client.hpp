// Feedback submission to the maker's API service.
#pragma once

#include <optional>
#include <string>

#include "providers/ai/http/http_client.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::feedback {

enum class FeedbackKind { Bug, Idea, Other };

struct FeedbackDiagnostics {
  std::string app_version;
  std::string os;
  std::string arch;
  std::optional<std::string> db_type;
};

struct FeedbackPayload {
  FeedbackKind kind = FeedbackKind::Bug;
  std::string message;
  std::optional<std::string> email;
  std::optional<FeedbackDiagnostics> diagnostics;
};

// Reads the command's argument: kind exactly "bug", "idea" or "other";
// message text; email and diagnostics absent, null or of their type; other
// members ignored. Throws std::invalid_argument naming what is wrong.
FeedbackPayload payload_from_json(const json& value);
// The request body: compact, members in a fixed order, absent optional
// members left out (an empty e-mail is kept).
std::string payload_body(const FeedbackPayload& payload);

class FeedbackClient {
 public:
  virtual ~FeedbackClient() = default;
  // Throws AppError FBK_001 with a "detail" or a "status" entry.
  virtual Task<void> submit(FeedbackPayload payload) = 0;
};

// POST <base>/v1/feedback/app with Content-Type: application/json; a
// redirect is not followed (the message and address go only to the maker's
// service); 30 s in all so that a silent server ends the wait.
class FeedbackHttpClient final : public FeedbackClient {
 public:
  explicit FeedbackHttpClient(std::string base_url, std::chrono::milliseconds limit = std::chrono::seconds(30));
  Task<void> submit(FeedbackPayload payload) override;

 private:
  std::string base_url_;
  providers::ai::http::HttpClient http_;
};

}  // namespace korvanest::services::feedback
