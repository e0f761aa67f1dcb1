// The GitHub Copilot chat client. The signed-in OAuth token goes only to the
// code host's token endpoint, which trades it for a short-lived session
// token; that one is cached until five minutes before it expires and is the
// bearer of the chat service (which speaks the chat-completions format).
//
// The identity headers carry this program's own name and version.
#pragma once

#include <chrono>
#include <memory>

#include "domain/ai/ai_provider.hpp"
#include "providers/ai/http/http_client.hpp"
#include "support/async_rwlock.hpp"

namespace korvanest::providers::ai {

namespace dai = domain::ai;

// The clocks the token cache reads; tests move them by hand.
class CopilotClock {
 public:
  virtual ~CopilotClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const { return std::chrono::steady_clock::now(); }
  // Whole seconds since the Unix epoch; 0 before it.
  virtual std::int64_t unix_seconds() const;
};

// Never trusted for longer than this, whatever the service says.
inline constexpr std::chrono::seconds kMaxSessionTokenLifetime{24 * 3600};
inline constexpr std::chrono::seconds kSessionTokenMargin{300};
inline constexpr const char* kCopilotSubscriptionPage = "https://github.com/features/copilot";
inline constexpr const char* kCopilotTestModel = "gpt-4o";

http::HeaderPairs copilot_identity_headers();

struct SessionTokenCache {
  AsyncRwLock lock;
  struct Cached {
    std::string token;
    std::chrono::steady_clock::time_point expiry;
  };
  std::optional<Cached> cached;  // guarded by `lock`
};

class CopilotProvider final : public dai::AiProvider {
 public:
  CopilotProvider(std::string oauth_token, std::string api_root, std::string chat_root, http::HttpClient token_client,
                  http::HttpClient chat_client, std::shared_ptr<const CopilotClock> clock = nullptr);

  Task<dai::CompletionResult> complete(std::vector<dai::ChatMessage> messages, std::string model,
                                       std::optional<std::uint32_t> max_tokens) const override;
  Task<void> stream_chat(std::vector<dai::ChatMessage> messages, std::string model,
                         std::optional<std::uint32_t> max_tokens, dai::StreamEventSink sink) const override;
  Task<dai::ProviderTestResult> check_connection() const override;
  Task<std::vector<std::string>> list_models() const override;
  dai::ProviderType provider_kind() const override { return dai::ProviderType::GithubCopilot; }
  bool supports_tools() const override { return true; }
  Task<void> stream_chat_with_tools(std::vector<dai::ChatMessage> messages, std::string model,
                                    std::optional<std::uint32_t> max_tokens, std::vector<dai::ToolDefinition> tools,
                                    dai::StreamEventSink sink) const override;

  // The session token, from the cache or a fresh exchange. AI_003, AI_012, AI_013.
  Task<std::string> exchange_session_token() const;

 private:
  http::HttpRequest chat_request(http::Method method, const std::string& path, const std::string& token) const;
  std::string oauth_token_;
  std::string api_root_;
  std::string chat_root_;
  http::HttpClient token_client_;
  http::HttpClient chat_client_;
  std::shared_ptr<const CopilotClock> clock_;
  std::shared_ptr<SessionTokenCache> cache_;
};

// --- the device-code sign-in

struct DeviceCode {
  std::string device_code, user_code, verification_uri;
  std::uint64_t expires_in = 0, interval = 0;
};
json device_code_to_json(const DeviceCode& code);

inline constexpr std::chrono::seconds kDeviceFlowLimit{600};

struct DeviceFlow {
  http::HttpClient client;
  std::string login_root;  // e.g. "https://github.com"
  std::string client_id;
  // Waits so many seconds (tests replace it).
  std::function<Task<void>(std::chrono::seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;

  // Defaults: the configured root and client id, real sleep and clock.
  static DeviceFlow standard();
  // AI_003 "GitHub sign-in is not configured in this build" without a client id.
  Task<DeviceCode> start() const;
  // The access token. AI_002 when denied; AI_003 otherwise.
  Task<std::string> poll(std::string device_code, std::uint64_t interval_secs) const;
};

}  // namespace korvanest::providers::ai
