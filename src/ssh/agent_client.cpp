#include "ssh/agent_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ssh/ssh_codec.hpp"
#include "support/os_error.hpp"

namespace korvanest::ssh {
namespace {

constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kFailure = 5;
constexpr std::uint32_t kMaxReply = 256 * 1024;
constexpr int kReplyTimeoutMs = 10000;

bool io_all(int fd, char* data, std::size_t size, bool reading, std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&p, 1, kReplyTimeoutMs);
    if (ready == 0) {
      error = "the agent did not answer";
      return false;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      return false;
    }
    const ssize_t n = reading ? ::recv(fd, data + done, size - done, 0)
                              : ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = os_error_text(errno);
      return false;
    }
    if (n == 0) {
      error = "the agent closed the connection";
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

AgentConnection::~AgentConnection() {
  if (fd_ >= 0) ::close(fd_);
}

AgentConnection::AgentConnection(AgentConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AgentConnection& AgentConnection::operator=(AgentConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<AgentConnection> AgentConnection::connect(std::string& error) {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (path == nullptr) {
    error = "environment variable SSH_AUTH_SOCK not found";
    return std::nullopt;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    error = "socket path too long";
    return std::nullopt;
  }
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = os_error_text(errno);
    return std::nullopt;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = os_error_text(errno);
    ::close(fd);
    return std::nullopt;
  }
  return AgentConnection(fd);
}

std::optional<std::vector<AgentIdentity>> AgentConnection::list_identities(std::string& error) {
  char request[5] = {0, 0, 0, 1, static_cast<char>(kRequestIdentities)};
  if (!io_all(fd_, request, sizeof request, false, error)) return std::nullopt;
  char header[4];
  if (!io_all(fd_, header, sizeof header, true, error)) return std::nullopt;
  const auto length = WireReader(std::string_view(header, 4)).u32().value_or(0);
  if (length == 0 || length > kMaxReply) {
    error = "the agent sent a reply of invalid length";
    return std::nullopt;
  }
  std::string reply(length, '\0');
  if (!io_all(fd_, reply.data(), reply.size(), true, error)) return std::nullopt;
  WireReader r(reply);
  const auto type = r.byte();
  if (type == kFailure) {
    error = "the agent refused the request";
    return std::nullopt;
  }
  auto count = r.u32();
  if (type != kIdentitiesAnswer || !count) {
    error = "the agent sent an unexpected reply";
    return std::nullopt;
  }
  std::vector<AgentIdentity> identities;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = r.string();
    auto comment = r.string();
    if (!blob || !comment) {
      error = "the agent sent a malformed identity list";
      return std::nullopt;
    }
    identities.push_back({std::string(*blob), std::string(*comment)});
  }
  return identities;
}

int AgentConnection::duplicate() const { return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1; }

}  // namespace korvanest::ssh
