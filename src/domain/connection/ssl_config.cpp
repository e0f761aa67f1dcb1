/*
 * Maps TLS settings to and from JSON, with one field table for reading and a writer that emits the
 * keys in the same order. Key and password are written as held, so redaction is up to the caller.
 */
#include "domain/connection/ssl_config.hpp"

#include <array>

#include "domain/connection/json_writer.hpp"
#include "domain/connection/record_reader.hpp"

namespace korvanest::domain::connection {
namespace {

// Positions must equal the SslMode values, as reading and writing both cast between them:
// "verify-ca" is index 3, VerifyCa.
constexpr std::array<std::string_view, 5> kModeNames = {"disable", "prefer", "require", "verify-ca", "verify-full"};

using C = SslConfig;
using R = JsonReader;

// An array of 5 or 6 values is accepted and leaves the missing has-flags false; 4 is refused. In
// object form, mode alone is required.
const RecordSpec<C, 7> kSpec{
    "struct SslConfig",
    "struct SslConfig with 7 elements",
    5,
    {{
        {"mode", [](R& r, C& c) { c.mode = static_cast<SslMode>(r.read_enum(kModeNames)); }, true},
        {"caCert", [](R& r, C& c) { read_optional_text(r, c.ca_cert); }},
        {"clientCert", [](R& r, C& c) { read_optional_text(r, c.client_cert); }},
        {"clientKey", [](R& r, C& c) { read_optional_text(r, c.client_key); }},
        {"clientKeyPassword", [](R& r, C& c) { read_optional_text(r, c.client_key_password); }},
        {"hasClientKeyPassword", [](R& r, C& c) { c.has_client_key_password = r.read_bool(); }},
        {"hasClientKey", [](R& r, C& c) { c.has_client_key = r.read_bool(); }},
    }},
};

}  // namespace

std::string_view ssl_mode_name(SslMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

SslConfig read_ssl_config(JsonReader& reader) { return read_record(reader, kSpec); }

void write_ssl_config(std::string& out, const SslConfig& c) {
  ObjectWriter w(out);
  w.text("mode", ssl_mode_name(c.mode));
  w.optional_text("caCert", c.ca_cert);
  w.optional_text("clientCert", c.client_cert);
  w.optional_text("clientKey", c.client_key);
  w.optional_text("clientKeyPassword", c.client_key_password);
  w.flag("hasClientKeyPassword", c.has_client_key_password);
  w.flag("hasClientKey", c.has_client_key);
  w.close();
}

}  // namespace korvanest::domain::connection
