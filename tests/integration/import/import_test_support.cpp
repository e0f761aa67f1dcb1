/*
 * Builds inputs for the import tests and drives import commands from a second thread. A cancel
 * test chains the helpers: write a large numbered file, start the import, wait until a progress
 * event shows it is running, then cancel and read the future. The encoding samples are built in
 * memory, each with the text expected back.
 */
#include "import_test_support.hpp"

#include <fstream>
#include <thread>

namespace korvanest::testing::import_it {

json csv_config(const std::string& connection, const std::string& table, const std::string& file, json options,
                std::optional<std::string> database) {
  json c{{"connectionId", connection}, {"tableName", table}, {"filePath", file}, {"format", "csv"},
         {"options", std::move(options)}};
  if (database) c["database"] = *database;
  return c;
}

std::future<json> start(QueryApp& q, const std::string& command, json args) {
  // q is captured by reference and must outlive the thread; command and args are copied.
  // Destroying the returned future blocks until the call ends.
  return std::async(std::launch::async, [&q, command, args] {
    auto result = q.call(command, args, std::chrono::seconds(200));
    if (result.ok) return result.value;
    return json{{"rejected", result.value}};
  });
}

bool wait_for_progress(QueryApp& q) {
  return queries::eventually(
      [&] {
        // A progress event in the list counts whichever import sent it.
        for (const auto& e : q.app.shell.events()) {
          if (e.name == "import://progress") return true;
        }
        return false;
      },
      std::chrono::seconds(60));
}

void write_numbered_csv(const std::string& path, std::size_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << "id,txt\n";
  std::string line;
  for (std::size_t i = 1; i <= rows; ++i) {
    line = std::to_string(i);
    line += ",text ";
    line += std::to_string(i);
    line += '\n';
    out << line;
  }
}


namespace {

// UTF-8 text as UTF-16 code units, little or big end first.
std::string utf16(std::string_view utf8, bool little) {
  std::string out;
  auto unit = [&](std::uint32_t u) {
    const char lo = static_cast<char>(u & 0xFF);
    const char hi = static_cast<char>(u >> 8);
    if (little) {
      out += lo;
      out += hi;
    } else {
      out += hi;
      out += lo;
    }
  };
  // The input must be valid UTF-8: the lead byte alone sets the length, and continuation bytes are
  // not checked.
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = 0;
    std::size_t n = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      n = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      n = 3;
    } else {
      cp = b & 0x07;
      n = 4;
    }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    // Code points past 0xFFFF need a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace

std::vector<EncodedCsv> encoded_csv_files() {
  const std::string wide = "Grüße 😀 \"two\nlines\"";
  const std::string wide_csv = "id,txt\n1,\"Grüße 😀 \"\"two\nlines\"\"\"\n";
  // utf16 writes no byte-order mark, so the marked samples prepend theirs.
  return {
      {"latin1 is windows-1252", "latin1", "id,txt\n1,caf\xE9 \x80 \xFF\n", "café € ÿ"},
      {"windows-1252", "windows-1252", "id,txt\n1,caf\xE9 \x80 \xFF\n", "café € ÿ"},
      {"UTF-16LE with a mark", "utf-16le", "\xFF\xFE" + utf16(wide_csv, true), wide},
      {"UTF-16LE without a mark", "utf-16le", utf16(wide_csv, true), wide},
      {"UTF-16BE with a mark", "utf-16be", "\xFE\xFF" + utf16(wide_csv, false), wide},
      {"UTF-8 with a mark", "utf-8", "\xEF\xBB\xBF" + wide_csv, wide},
  };
}

}  // namespace korvanest::testing::import_it
