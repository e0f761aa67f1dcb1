/*
 * Moves an authentication record between JSON and AuthConfig. Reading is driven by a table that
 * pairs each key with a small function storing its value, while writing is a plain sequence of
 * calls that must be kept in step with that table by hand. Both directions share one list of type
 * names. Nothing here encrypts, decrypts or hides a secret, so the record must already be in the
 * form its destination needs.
 */
#include "domain/connection/auth_config.hpp"

#include <array>

#include "domain/connection/json_writer.hpp"
#include "domain/connection/record_reader.hpp"

namespace korvanest::domain::connection {
namespace {

// Ordered as the AuthType enumerators, since reading casts a position in this list to the enum and
// auth_type_name indexes it with the enum: AuthType::Iam is 2 and gives "iam". A new enumerator
// needs its name at the same position.
constexpr std::array<std::string_view, 6> kTypeNames = {"password", "api-key", "iam", "oauth", "certificate", "none"};

using C = AuthConfig;
using R = JsonReader;

// Only "type" is marked required. A new field needs its entry here, its line in write_auth_config,
// and the element count raised both in the template argument and in the text. credentials is read
// as a JSON value because it may be of another kind than text.
const RecordSpec<C, 21> kSpec{
    "struct AuthConfig",
    "struct AuthConfig with 21 elements",
    13,
    {{
        {"type", [](R& r, C& c) { c.type = static_cast<AuthType>(r.read_enum(kTypeNames)); }, true},
        {"username", [](R& r, C& c) { read_optional_text(r, c.username); }},
        {"password", [](R& r, C& c) { read_optional_text(r, c.password); }},
        {"apiKey", [](R& r, C& c) { read_optional_text(r, c.api_key); }},
        {"token", [](R& r, C& c) { read_optional_text(r, c.token); }},
        {"certificate", [](R& r, C& c) { read_optional_text(r, c.certificate); }},
        {"privateKey", [](R& r, C& c) { read_optional_text(r, c.private_key); }},
        {"credentials", [](R& r, C& c) { read_optional_value(r, c.credentials); }},
        {"region", [](R& r, C& c) { read_optional_text(r, c.region); }},
        {"accessKeyId", [](R& r, C& c) { read_optional_text(r, c.access_key_id); }},
        {"secretAccessKey", [](R& r, C& c) { read_optional_text(r, c.secret_access_key); }},
        {"sessionToken", [](R& r, C& c) { read_optional_text(r, c.session_token); }},
        {"profile", [](R& r, C& c) { read_optional_text(r, c.profile); }},
        {"hasPassword", [](R& r, C& c) { c.has_password = r.read_bool(); }},
        {"hasApiKey", [](R& r, C& c) { c.has_api_key = r.read_bool(); }},
        {"hasToken", [](R& r, C& c) { c.has_token = r.read_bool(); }},
        {"hasPrivateKey", [](R& r, C& c) { c.has_private_key = r.read_bool(); }},
        {"hasCertificate", [](R& r, C& c) { c.has_certificate = r.read_bool(); }},
        {"hasSecretAccessKey", [](R& r, C& c) { c.has_secret_access_key = r.read_bool(); }},
        {"hasSessionToken", [](R& r, C& c) { c.has_session_token = r.read_bool(); }},
        {"hasCredentials", [](R& r, C& c) { c.has_credentials = r.read_bool(); }},
    }},
};

}  // namespace

std::string_view auth_type_name(AuthType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

AuthConfig read_auth_config(JsonReader& reader) { return read_record(reader, kSpec); }

// Appends to out, so the object can be nested in a larger one that is being written to the same
// string. Keys go out in the order of kSpec, and a secret still present in the record is written
// as it stands.
void write_auth_config(std::string& out, const AuthConfig& c) {
  ObjectWriter w(out);
  w.text("type", auth_type_name(c.type));
  w.optional_text("username", c.username);
  w.optional_text("password", c.password);
  w.optional_text("apiKey", c.api_key);
  w.optional_text("token", c.token);
  w.optional_text("certificate", c.certificate);
  w.optional_text("privateKey", c.private_key);
  w.optional_value("credentials", c.credentials);
  w.optional_text("region", c.region);
  w.optional_text("accessKeyId", c.access_key_id);
  w.optional_text("secretAccessKey", c.secret_access_key);
  w.optional_text("sessionToken", c.session_token);
  w.optional_text("profile", c.profile);
  w.flag("hasPassword", c.has_password);
  w.flag("hasApiKey", c.has_api_key);
  w.flag("hasToken", c.has_token);
  w.flag("hasPrivateKey", c.has_private_key);
  w.flag("hasCertificate", c.has_certificate);
  w.flag("hasSecretAccessKey", c.has_secret_access_key);
  w.flag("hasSessionToken", c.has_session_token);
  w.flag("hasCredentials", c.has_credentials);
  w.close();
}

}  // namespace korvanest::domain::connection
