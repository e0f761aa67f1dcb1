// The connection-configuration readers on arbitrary text: no crash; what the
// text reader accepts the document parser accepts too, and the value reader
// gives the same record; what is written reads back to the same record and is
// written again byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "domain/connection/connection_config.hpp"

using korvanest::json;
using namespace korvanest::domain::connection;

namespace {

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ConnectionConfig config;
  try {
    config = parse_connection_config_json(text);
  } catch (const JsonError&) {
    return 0;
  }

  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception&) {
    fault("the text reader accepted what the document parser refuses", text);
  }
  try {
    if (!(deserialize_connection_config_value(value) == config)) fault("the value reader disagrees", text);
  } catch (const JsonError& e) {
    fault(e.what(), text);
  }

  const std::string written = serialize_connection_config(config);
  try {
    const ConnectionConfig again = parse_connection_config_json(written);
    if (!(again == config)) fault("written text reads back different", written);
    if (serialize_connection_config(again) != written) fault("written twice differently", written);
  } catch (const JsonError& e) {
    fault(e.what(), written);
  }
  return 0;
}
