/*
 * Converts connection configurations and connection-test requests between JSON and their records.
 * Text, a const JSON value and a movable one all end in read_connection_config, so one field table
 * decides what is accepted whatever the source. Nested records are handed to their own readers and
 * writers, which work on the same reader or output string as the outer record. The writer repeats
 * the table's keys by hand, so a field added to one must be added to the other.
 */
#include "domain/connection/connection_config.hpp"

#include "domain/connection/database_type_json.hpp"
#include "domain/connection/json_writer.hpp"
#include "domain/connection/record_reader.hpp"

namespace korvanest::domain::connection {
namespace {

using C = ConnectionConfig;
using R = JsonReader;

// Only "type" is marked required, so the Postgresql default in the struct is not meant to stand in
// for a missing type. The number readers match the width of their fields: port is 16 bits, so its
// range ends at 65535, while timeouts and retry settings are 32 bits. credentialsNeedReentry is a
// plain bool with no absent state, unlike readonly and directConnection.
const RecordSpec<C, 23> kSpec{
    "struct ConnectionConfig",
    "struct ConnectionConfig with 23 elements",
    22,
    {{
        {"type", [](R& r, C& c) { c.type = read_database_type(r); }, true},
        {"host", [](R& r, C& c) { read_optional_text(r, c.host); }},
        {"port", [](R& r, C& c) { read_optional_u16(r, c.port); }},
        {"database", [](R& r, C& c) { read_optional_text(r, c.database); }},
        {"filePath", [](R& r, C& c) { read_optional_text(r, c.file_path); }},
        {"connectionString", [](R& r, C& c) { read_optional_text(r, c.connection_string); }},
        {"auth", [](R& r, C& c) { read_optional_record(r, c.auth, read_auth_config); }},
        {"connectionPooling", [](R& r, C& c) { read_optional_record(r, c.connection_pooling, read_pool_config); }},
        {"queryTimeout", [](R& r, C& c) { read_optional_u32(r, c.query_timeout); }},
        {"connectionTimeout", [](R& r, C& c) { read_optional_u32(r, c.connection_timeout); }},
        {"retryAttempts", [](R& r, C& c) { read_optional_u32(r, c.retry_attempts); }},
        {"retryDelay", [](R& r, C& c) { read_optional_u32(r, c.retry_delay); }},
        {"ssl", [](R& r, C& c) { read_optional_record(r, c.ssl, read_ssl_config); }},
        {"sshTunnel", [](R& r, C& c) { read_optional_record(r, c.ssh_tunnel, read_ssh_tunnel_config); }},
        {"readonly", [](R& r, C& c) { read_optional_bool(r, c.readonly); }},
        {"applicationName", [](R& r, C& c) { read_optional_text(r, c.application_name); }},
        {"timezone", [](R& r, C& c) { read_optional_text(r, c.timezone); }},
        {"charset", [](R& r, C& c) { read_optional_text(r, c.charset); }},
        {"authSource", [](R& r, C& c) { read_optional_text(r, c.auth_source); }},
        {"directConnection", [](R& r, C& c) { read_optional_bool(r, c.direct_connection); }},
        {"replicaSet", [](R& r, C& c) { read_optional_text(r, c.replica_set); }},
        {"options", [](R& r, C& c) { read_optional_value(r, c.options); }},
        {"credentialsNeedReentry", [](R& r, C& c) { c.credentials_need_reentry = r.read_bool(); }},
    }},
};

using T = TestConnectionRequest;

// The configuration is read in place by the same function that reads it on its own, so both accept
// the same fields. That function is defined further down and is usable here through its
// declaration in the header.
const RecordSpec<T, 3> kTestSpec{
    "struct TestConnectionRequest",
    "struct TestConnectionRequest with 3 elements",
    3,
    {{
        {"name", [](R& r, T& t) { t.name = r.read_string(); }, true},
        {"type", [](R& r, T& t) { t.type = read_database_type(r); }, true},
        {"config", [](R& r, T& t) { t.config = read_connection_config(r); }, true},
    }},
};

}  // namespace

ConnectionConfig read_connection_config(JsonReader& reader) { return read_record(reader, kSpec); }

ConnectionConfig parse_connection_config_json(std::string_view text) {
  return read_json_text(text, read_connection_config);
}

ConnectionConfig deserialize_connection_config_value(const json& value) {
  return read_json_value(value, read_connection_config);
}

// A named rvalue reference is itself an lvalue, so without std::move this would pass the value on
// just as the const overload does. The caller must not rely on the contents of value afterwards.
ConnectionConfig deserialize_connection_config_value(json&& value) {
  return read_json_value(std::move(value), read_connection_config);
}

// Text already in out is kept. The database type is written through its own function, which is
// given the entry position instead of a key, unlike the nested records below.
void serialize_connection_config(const ConnectionConfig& c, std::string& out) {
  ObjectWriter w(out);
  serialize_database_type_entry(w.entry(), c.type);
  w.optional_text("host", c.host);
  w.optional_unsigned("port", c.port);
  w.optional_text("database", c.database);
  w.optional_text("filePath", c.file_path);
  w.optional_text("connectionString", c.connection_string);
  // Each nested writer needs this test: reading an empty optional is undefined, and a key written
  // without a value would break the JSON. The nested object is complete before the next key of
  // this one is begun.
  if (c.auth) write_auth_config(w.key("auth"), *c.auth);
  if (c.connection_pooling) write_pool_config(w.key("connectionPooling"), *c.connection_pooling);
  w.optional_unsigned("queryTimeout", c.query_timeout);
  w.optional_unsigned("connectionTimeout", c.connection_timeout);
  w.optional_unsigned("retryAttempts", c.retry_attempts);
  w.optional_unsigned("retryDelay", c.retry_delay);
  if (c.ssl) write_ssl_config(w.key("ssl"), *c.ssl);
  if (c.ssh_tunnel) write_ssh_tunnel_config(w.key("sshTunnel"), *c.ssh_tunnel);
  w.optional_boolean("readonly", c.readonly);
  w.optional_text("applicationName", c.application_name);
  w.optional_text("timezone", c.timezone);
  w.optional_text("charset", c.charset);
  w.optional_text("authSource", c.auth_source);
  w.optional_boolean("directConnection", c.direct_connection);
  w.optional_text("replicaSet", c.replica_set);
  w.optional_value("options", c.options);
  w.flag("credentialsNeedReentry", c.credentials_need_reentry);
  w.close();
}

// Starts from an empty string, so the result holds this one object and nothing else.
std::string serialize_connection_config(const ConnectionConfig& config) {
  std::string out;
  serialize_connection_config(config, out);
  return out;
}

TestConnectionRequest read_test_connection_request(JsonReader& reader) { return read_record(reader, kTestSpec); }

TestConnectionRequest deserialize_test_connection_request(const json& value) {
  return read_json_value(value, read_test_connection_request);
}

}  // namespace korvanest::domain::connection
