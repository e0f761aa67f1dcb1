// What the import integration tests share: calls of the import commands, a
// running import in a thread of its own, the progress events and the files
// every engine is fed.
#pragma once

#include <future>
#include <string>
#include <vector>

#include "integration/export/export_test_support.hpp"

namespace korvanest::testing::import_it {

using json = nlohmann::ordered_json;
using export_it::read_file;
using export_it::sh;
using export_it::write_file;
using queries::QueryApp;

json csv_config(const std::string& connection, const std::string& table, const std::string& file,
                json options = json::object(), std::optional<std::string> database = std::nullopt);

// Starts a command in a thread of its own; the future holds its answer (or
// the rejection as {"rejected": ...}).
std::future<json> start(QueryApp& q, const std::string& command, json args);

// Waits until an "import://progress" event has arrived.
bool wait_for_progress(QueryApp& q);

// A CSV file of `rows` rows "n,text n" under the header "id,txt".
void write_numbered_csv(const std::string& path, std::size_t rows);

// The CSV whose values must arrive exactly: a value with a comma, quotes and
// a line feed; NULL beside the empty text; numerics; a time stamp with
// microseconds and an offset; "007" for a text column.
inline const char* kExactCsv =
    "id,txt,amount,big,ts,code,empty\n"
    "1,\"comma, \"\"quoted\"\"\nnext line\",1.5000,12345678901234567890.5,2024-05-06 07:08:09.123456+02:00,007,\"\"\n"
    "2,,0,-1,,,\n";

// One CSV file "id,txt" in an encoding other than plain UTF-8: its bytes, the
// label the user picks and the UTF-8 text its txt value must arrive as.
struct EncodedCsv {
  std::string what;
  std::string label;
  std::string bytes;
  std::string text;
};
// latin1 and windows-1252 (0x80 is the euro sign in both), UTF-16LE with a
// byte-order mark under the utf-8 label and without one under utf-16le (a
// character outside the BMP, a line feed inside quotes), UTF-16BE with a mark,
// UTF-8 with a mark.
std::vector<EncodedCsv> encoded_csv_files();

}  // namespace korvanest::testing::import_it
