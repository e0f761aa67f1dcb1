/*
 * Maps SSH tunnel settings to and from JSON through one field table and one writer that share the
 * same key order. The authentication method travels as a name, looked up in a list that both
 * directions use. Secrets are written whenever they are present, so a caller that must not expose
 * them has to clear them first.
 */
#include "domain/connection/ssh_tunnel_config.hpp"

#include <array>

#include "domain/connection/json_writer.hpp"
#include "domain/connection/record_reader.hpp"

namespace korvanest::domain::connection {
namespace {

// Both directions convert by position: "privateKey" is index 2 and becomes
// SshAuthMethod::PrivateKey. Keep the order equal to the enum.
constexpr std::array<std::string_view, 3> kAuthMethodNames = {"agent", "password", "privateKey"};

using C = SSHTunnelConfig;
using R = JsonReader;

// An array needs the first 10 values, up to keepAliveInterval; the three has-flags may be left off
// and then stay false. An object needs just the five keys marked true. A new field belongs at the
// end, since inserting one would shift the meaning of existing arrays.
const RecordSpec<C, 13> kSpec{
    "struct SSHTunnelConfig",
    "struct SSHTunnelConfig with 13 elements",
    10,
    {{
        {"enabled", [](R& r, C& c) { c.enabled = r.read_bool(); }, true},
        {"host", [](R& r, C& c) { c.host = r.read_string(); }, true},
        {"port", [](R& r, C& c) { c.port = read_u16(r); }, true},
        {"username", [](R& r, C& c) { c.username = r.read_string(); }, true},
        {"authMethod", [](R& r, C& c) { c.auth_method = static_cast<SshAuthMethod>(r.read_enum(kAuthMethodNames)); },
         true},
        {"password", [](R& r, C& c) { read_optional_text(r, c.password); }},
        {"privateKey", [](R& r, C& c) { read_optional_text(r, c.private_key); }},
        {"privateKeyPath", [](R& r, C& c) { read_optional_text(r, c.private_key_path); }},
        {"passphrase", [](R& r, C& c) { read_optional_text(r, c.passphrase); }},
        {"keepAliveInterval", [](R& r, C& c) { read_optional_u32(r, c.keep_alive_interval); }},
        {"hasPassword", [](R& r, C& c) { c.has_password = r.read_bool(); }},
        {"hasPrivateKey", [](R& r, C& c) { c.has_private_key = r.read_bool(); }},
        {"hasPassphrase", [](R& r, C& c) { c.has_passphrase = r.read_bool(); }},
    }},
};

}  // namespace

std::string_view ssh_auth_method_name(SshAuthMethod method) { return kAuthMethodNames[static_cast<std::size_t>(method)]; }

SSHTunnelConfig read_ssh_tunnel_config(JsonReader& reader) { return read_record(reader, kSpec); }

void write_ssh_tunnel_config(std::string& out, const SSHTunnelConfig& c) {
  ObjectWriter w(out);
  w.boolean("enabled", c.enabled);
  w.text("host", c.host);
  w.unsigned_number("port", c.port);
  w.text("username", c.username);
  w.text("authMethod", ssh_auth_method_name(c.auth_method));
  w.optional_text("password", c.password);
  w.optional_text("privateKey", c.private_key);
  w.optional_text("privateKeyPath", c.private_key_path);
  w.optional_text("passphrase", c.passphrase);
  w.optional_unsigned("keepAliveInterval", c.keep_alive_interval);
  // A false flag is left out, which reads back as false because that is the field's default.
  w.flag("hasPassword", c.has_password);
  w.flag("hasPrivateKey", c.has_private_key);
  w.flag("hasPassphrase", c.has_passphrase);
  w.close();
}

}  // namespace korvanest::domain::connection
