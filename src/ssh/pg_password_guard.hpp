// Watches the start of a PostgreSQL connection relayed through a tunnel and
// refuses a server that asks for the password in clear text or as MD5 while
// the connection is not encrypted. The tunnel's local port can be reached by
// other local users (and, once given up, be taken over by them), so a peer
// there must not be handed the password.
//
// The guard sees both directions: the client's untyped opening messages
// (SSL or GSS encryption requests, then the start-up message) and the
// server's answers. An accepted encryption request ends the watch (what
// follows is TLS or GSS); so does AuthenticationOk. Until then server bytes
// pass only as whole messages, so a refused request never reaches the driver:
// it gets an ErrorResponse with kPgPasswordRefused instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanest::ssh {

inline constexpr std::string_view kPgPasswordRefused =
    "refused to send the password: the server asked for it in clear text or as MD5 over a connection without TLS "
    "through the SSH tunnel; turn TLS on for this connection";

class PgPasswordGuard {
 public:
  // Client to server: observed only, always passed on.
  void observe_client(std::string_view bytes);

  struct Verdict {
    std::string pass;     // server bytes the driver may see now
    bool refuse = false;  // end the connection after sending `pass`
  };
  // Server to client.
  Verdict filter_server(std::string_view bytes);

  bool watching() const noexcept { return state_ != State::Done; }

 private:
  enum class State { Opening, AwaitingEncryptionAnswer, Authenticating, Done };
  void take_client_messages();
  std::string refusal() const;

  State state_ = State::Opening;
  std::string client_;  // unparsed client bytes while opening
  std::string server_;  // held-back server bytes while authenticating
  int pending_answers_ = 0;
};

}  // namespace korvanest::ssh
