/*
 * Maps the pool settings to and from JSON. Reading hands the field table below to read_record;
 * writing emits the same keys in the same order and leaves out the absent ones. A row's place in
 * the table is also its place in the array form, so moving a row changes what an array input
 * means.
 */
#include "domain/connection/pool_config.hpp"

#include "domain/connection/json_writer.hpp"
#include "domain/connection/record_reader.hpp"

namespace korvanest::domain::connection {
namespace {

using C = PoolConfig;
using R = JsonReader;

// The third entry is the minimum length of the array form: seven values must be there, though each
// may be null. No key is marked required, so {} reads as a record with nothing set.
const RecordSpec<C, 7> kSpec{
    "struct PoolConfig",
    "struct PoolConfig with 7 elements",
    7,
    {{
        {"minConnections", [](R& r, C& c) { read_optional_u32(r, c.min_connections); }},
        {"maxConnections", [](R& r, C& c) { read_optional_u32(r, c.max_connections); }},
        {"connectionTimeout", [](R& r, C& c) { read_optional_u32(r, c.connection_timeout); }},
        {"idleTimeout", [](R& r, C& c) { read_optional_u32(r, c.idle_timeout); }},
        {"maxLifetime", [](R& r, C& c) { read_optional_u32(r, c.max_lifetime); }},
        {"acquireTimeout", [](R& r, C& c) { read_optional_u32(r, c.acquire_timeout); }},
        {"validateOnBorrow", [](R& r, C& c) { read_optional_bool(r, c.validate_on_borrow); }},
    }},
};

}  // namespace

PoolConfig read_pool_config(JsonReader& reader) { return read_record(reader, kSpec); }

void write_pool_config(std::string& out, const PoolConfig& c) {
  ObjectWriter w(out);
  // Presence decides, not the value: a stored 0 is written, an empty optional is not.
  w.optional_unsigned("minConnections", c.min_connections);
  w.optional_unsigned("maxConnections", c.max_connections);
  w.optional_unsigned("connectionTimeout", c.connection_timeout);
  w.optional_unsigned("idleTimeout", c.idle_timeout);
  w.optional_unsigned("maxLifetime", c.max_lifetime);
  w.optional_unsigned("acquireTimeout", c.acquire_timeout);
  w.optional_boolean("validateOnBorrow", c.validate_on_borrow);
  w.close();
}

}  // namespace korvanest::domain::connection
