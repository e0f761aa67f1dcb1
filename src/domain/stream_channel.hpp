// The ordered channel on which a streamed result travels to the front end,
// as the services see it. The command layer adapts the shell's channel to
// it, so nothing below the api layer knows the shell.
#pragma once

#include <cstddef>
#include <string>

namespace korvanest::domain {

class StreamChannel {
 public:
  virtual ~StreamChannel() = default;
  // Sends one message, already written as compact JSON text. Messages
  // arrive in the order sent. False once the receiving side is gone.
  virtual bool send_text(std::string message) = 0;
  virtual bool is_closed() const = 0;
  // Bytes of the messages sent but not yet taken by the receiving side; a
  // sender that outpaces the page waits on it instead of piling messages up.
  // 0 when the channel cannot tell.
  virtual std::size_t unread_bytes() const { return 0; }
};

}  // namespace korvanest::domain
