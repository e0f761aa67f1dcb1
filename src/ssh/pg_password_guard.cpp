#include "ssh/pg_password_guard.hpp"

namespace korvanest::ssh {
namespace {

constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssEncRequest = 80877104;
constexpr std::uint32_t kCancelRequest = 80877102;
constexpr std::uint32_t kAuthOk = 0;
constexpr std::uint32_t kAuthCleartext = 3;
constexpr std::uint32_t kAuthMd5 = 5;
// Nothing a server sends before authentication comes near this.
constexpr std::uint32_t kMaxOpeningMessage = 1 << 20;

std::uint32_t be32(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

}  // namespace

void PgPasswordGuard::observe_client(std::string_view bytes) {
  if (state_ != State::Opening && state_ != State::AwaitingEncryptionAnswer) return;
  client_.append(bytes);
  take_client_messages();
}

// Untyped messages: length (itself included), then a code. An encryption
// request is answered by one byte; the start-up message ends the opening.
void PgPasswordGuard::take_client_messages() {
  while (client_.size() >= 8) {
    const std::uint32_t length = be32(client_, 0);
    const std::uint32_t code = be32(client_, 4);
    if (length < 8 || length > kMaxOpeningMessage) {
      state_ = State::Authenticating;  // not what libpq sends; the server will say so
      client_.clear();
      return;
    }
    if (client_.size() < length) return;
    client_.erase(0, length);
    if (code == kSslRequest || code == kGssEncRequest) {
      ++pending_answers_;
      state_ = State::AwaitingEncryptionAnswer;
    } else if (code == kCancelRequest) {
      state_ = State::Done;  // carries no password and gets no answer
      return;
    } else {
      state_ = State::Authenticating;
      client_.clear();
      return;
    }
  }
}

PgPasswordGuard::Verdict PgPasswordGuard::filter_server(std::string_view bytes) {
  Verdict verdict;
  if (state_ == State::Done) {
    verdict.pass.assign(bytes);
    return verdict;
  }
  server_.append(bytes);
  std::size_t at = 0;
  // One byte per encryption request: "S" (TLS) or "G" (GSS) encrypts the
  // rest, "N" declines.
  while (pending_answers_ > 0 && at < server_.size() && state_ != State::Done) {
    const char answer = server_[at];
    if (answer != 'S' && answer != 'G' && answer != 'N') break;  // an error message: parsed below
    ++at;
    --pending_answers_;
    if (answer != 'N') state_ = State::Done;
  }
  if (state_ == State::Done) {
    verdict.pass = std::move(server_);
    server_.clear();
    return verdict;
  }
  while (server_.size() - at >= 5) {
    const char type = server_[at];
    const std::uint32_t length = be32(server_, at + 1);
    if (length < 4 || length > kMaxOpeningMessage) {
      verdict.pass = server_.substr(0, at);
      verdict.refuse = true;
      server_.clear();
      return verdict;
    }
    if (server_.size() - at < 1 + static_cast<std::size_t>(length)) break;
    if (type == 'R' && length >= 8) {
      const std::uint32_t request = be32(server_, at + 5);
      if (request == kAuthCleartext || request == kAuthMd5) {
        verdict.pass = server_.substr(0, at) + refusal();
        verdict.refuse = true;
        server_.clear();
        state_ = State::Done;
        return verdict;
      }
      if (request == kAuthOk) {
        state_ = State::Done;
        verdict.pass = std::move(server_);
        server_.clear();
        return verdict;
      }
    }
    at += 1 + length;
  }
  verdict.pass = server_.substr(0, at);
  server_.erase(0, at);
  return verdict;
}

// An ErrorResponse that libpq reports as the connection's failure.
std::string PgPasswordGuard::refusal() const {
  std::string fields;
  const auto field = [&](char tag, std::string_view value) {
    fields += tag;
    fields.append(value);
    fields += '\0';
  };
  field('S', "FATAL");
  field('V', "FATAL");
  field('C', "08004");
  field('M', kPgPasswordRefused);
  fields += '\0';
  std::string out("E");
  put32(out, static_cast<std::uint32_t>(fields.size() + 4));
  out += fields;
  return out;
}

}  // namespace korvanest::ssh
