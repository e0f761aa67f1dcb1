// What a history keeps of a statement or command it ran: the text and the
// error with every secret this program can recognise written as "***".
//
// Recognised: the SQL forms of mask_sql_secret_literals (passwords set for
// users and roles, replication passwords, an unquoted IDENTIFIED BY word);
// URL passwords and password-like key=value pairs inside string literals;
// the Redis commands that carry a password (AUTH [user] pw, HELLO … AUTH
// user pw, ACL SETUSER … >pw <pw #hash !hash, CONFIG SET masterauth |
// requirepass | … pw, MIGRATE … AUTH pw | AUTH2 user pw); and the secrets
// the caller knows (the connection's own password). Each secret found in
// the text is also masked wherever else it appears, in the text and in the
// error (a server's syntax error repeats the words near it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvanest {

struct MaskedStatement {
  std::string text;
  std::string error;
};

// `known`: secrets to mask wherever they stand (empty ones are ignored).
MaskedStatement mask_statement_secrets(std::string_view text, std::string_view error,
                                       const std::vector<std::string>& known = {});

// The passwords a connection string carries: the URL user-info password
// (percent-decoded, and as written) and password-like key=value values.
std::vector<std::string> connection_string_secrets(std::string_view target);

}  // namespace korvanest
