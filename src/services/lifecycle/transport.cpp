/*
 * Works out how a driver reaches a server and with which TLS settings. An IAM connection first has
 * its password replaced by a signed token and its TLS requirement applied; then the URL is built
 * directly, or an SSH tunnel is opened to the resolved target and the URL is pointed at the
 * tunnel's local end. The result carries the URL, the TLS section and the tunnel handle, and the
 * provider settings are derived from it afterwards, so URL and provider follow the same TLS
 * section.
 */
#include "services/lifecycle/transport.hpp"

#include "ssh/tunnel_target.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "services/lifecycle/iam_token.hpp"

namespace korvanest::services::lifecycle {
namespace ssh = korvanest::ssh;
using domain::connection::AuthType;
using domain::connection::ConnectionConfig;
using domain::connection::SshAuthMethod;

namespace {

// The saved connect timeout is in milliseconds; without one the providers'
// default bound applies.
std::chrono::milliseconds connect_timeout_of(const ConnectionConfig& config) {
  // Zero and negative values count as not set, so they fall through to the default rather than
  // becoming an immediate time-out.
  if (config.connection_timeout && *config.connection_timeout > 0) {
    return std::chrono::milliseconds(*config.connection_timeout);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(domain::default_connection_config().pool.connect_timeout);
}

bool speaks_postgres(domain::DatabaseType type) {
  return type == domain::DatabaseType::Postgresql || type == domain::DatabaseType::Cockroachdb;
}

// The tunnel section is dereferenced unchecked: call this only after uses_ssh_tunnel has returned
// true.
ssh::SshTunnelOptions tunnel_options(const ConnectionConfig& config) {
  const domain::connection::SSHTunnelConfig& c = *config.ssh_tunnel;
  ssh::SshTunnelOptions o;
  o.connect_timeout = connect_timeout_of(config);
  o.guard_postgres_password = speaks_postgres(config.type);
  o.host = c.host;
  o.port = c.port;
  o.username = c.username;
  switch (c.auth_method) {
    case SshAuthMethod::Agent: o.auth_method = ssh::TunnelAuthMethod::Agent; break;
    case SshAuthMethod::Password: o.auth_method = ssh::TunnelAuthMethod::Password; break;
    case SshAuthMethod::PrivateKey: o.auth_method = ssh::TunnelAuthMethod::PrivateKey; break;
  }
  o.password = c.password;
  o.private_key = c.private_key;
  o.private_key_path = c.private_key_path;
  o.passphrase = c.passphrase;
  o.keep_alive_interval = c.keep_alive_interval;
  return o;
}

// The token replaces the password of the working copy only.
void apply_iam(SavedConnection& working, SystemTime now) {
  const IamTokenRequest request = iam_request_from_config(working.config);
  std::string token = generate_rds_iam_token(request, now);
  if (working.config.auth) working.config.auth->password = std::move(token);
  require_tls_for_iam(working.config, uses_ssh_tunnel(working.config));
}

bool is_libpq_engine(domain::DatabaseType type) {
  return type == domain::DatabaseType::Postgresql || type == domain::DatabaseType::Cockroachdb;
}

std::string tunnelled_url(const ConnectionConfig& config, const ssh::SshTunnel& tunnel,
                          const ssh::TunnelTarget& target) {
  // A MongoDB connection string is rewritten in place of being rebuilt from the fields. A MongoDB
  // connection without one takes the general path below.
  if (config.type == domain::DatabaseType::Mongodb && config.connection_string) {
    return ssh::rewrite_mongodb_url_for_tunnel(*config.connection_string, tunnel.local_host(), tunnel.local_port());
  }
  // Host and port are changed on a copy, and its connection string is cleared so that it carries
  // no address other than the tunnel's.
  ConnectionConfig local = config;
  local.host = tunnel.local_host();
  local.port = tunnel.local_port();
  local.connection_string.reset();
  if (is_libpq_engine(config.type)) {
    // libpq connects to hostaddr (the tunnel's end) but checks the server's
    // certificate against host and sends it as SNI, so verify-full still
    // names the real server. The address is numeric: nothing is resolved.
    local.host = target.host;
    return providers::database::connection_url::build_connection_url(local) + "&hostaddr=" + tunnel.local_host();
  }
  return providers::database::connection_url::build_connection_url(local);
}

}  // namespace

bool uses_iam(const ConnectionConfig& config) { return config.auth && config.auth->type == AuthType::Iam; }

bool uses_ssh_tunnel(const ConnectionConfig& config) { return config.ssh_tunnel && config.ssh_tunnel->enabled; }

Task<PreparedTransport> prepare_connection_transport(SavedConnection connection, ssh::HostKeyTrustPrompt prompt,
                                                     std::shared_ptr<const Clock> clock,
                                                     std::shared_ptr<ssh::TunnelOpening> opening) {
  // This must come before the TLS section is copied and the URL is built, since both have to
  // reflect the token and the TLS that IAM requires. The connection was passed by value, so the
  // token stays out of the caller's object.
  if (uses_iam(connection.config)) apply_iam(connection, clock ? clock->now() : now_utc());
  const ConnectionConfig& config = connection.config;
  PreparedTransport out;
  out.ssl = config.ssl;
  if (!uses_ssh_tunnel(config)) {
    out.url = providers::database::connection_url::build_connection_url(config);
    co_return out;
  }
  ssh::TunnelTargetInput input;
  input.is_mongodb = config.type == domain::DatabaseType::Mongodb;
  input.connection_string = config.connection_string;
  input.host = config.host;
  input.port = config.port;
  const ssh::TunnelTarget target = ssh::resolve_tunnel_target(input);

  auto opening_tunnel =
      ssh::open_ssh_tunnel(tunnel_options(config), target.host, target.port, std::move(prompt), std::move(opening));
  ssh::SshTunnel tunnel = co_await std::move(opening_tunnel);
  // On a URL failure the tunnel goes out of scope here, which stops it.
  out.url = tunnelled_url(config, tunnel, target);
  // The tunnel is moved into the handle only now because building the URL still reads its local
  // host and port. From here the shared handle owns it, and the caller must keep the handle for as
  // long as the URL is in use.
  out.tunnel = std::make_shared<SshTunnelHandle>(std::move(tunnel));
  co_return out;
}

domain::ProviderConfig provider_config_for(const SavedConnection& connection, const PreparedTransport& transport) {
  domain::ProviderConfig cfg = domain::default_connection_config();
  cfg.read_only = connection.read_only;
  if (transport.ssl && transport.ssl->mode != domain::connection::SslMode::Disable) {
    const auto& ssl = *transport.ssl;
    // The mode is converted by its numeric value, so both enums must keep the same order. With no
    // TLS section, or with Disable, the default TLS setting stays in place.
    cfg.tls = domain::TlsSettings{static_cast<domain::TlsMode>(ssl.mode), ssl.ca_cert, ssl.client_cert,
                                  ssl.client_key, ssl.client_key_password};
  }
  return cfg;
}

}  // namespace korvanest::services::lifecycle
