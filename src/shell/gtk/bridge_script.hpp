// The script the window injects into its page before any page script runs.
// It defines window.__KORVANEST__: invoke, listen, emit, Channel and the
// operating-system facts; the invoke key lives only inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk/main_queue.hpp"

namespace korvanest::shell::gtk {

// The name of the page's message handler the script posts to.
inline constexpr const char* kMessageHandlerName = "korvanest";

// Marks the page's title strip; a press on it moves the window and a double
// press toggles maximisation. Controls inside it (buttons, links, fields, and
// anything marked data-korvanest-drag-region="false") keep their clicks.
inline constexpr const char* kDragRegionAttribute = "data-korvanest-drag-region";

std::string bridge_script(std::string_view invoke_key, const nlohmann::ordered_json& os_info);

// Items of a batch, each a JSON array the page reads: an event for the
// page's listeners, and one channel message (JSON text written by our own
// writers). The payload or message goes in as its value where
// reads_as_value allows, else as its text for the page to parse.
std::string event_item(std::string_view event, const nlohmann::ordered_json& payload);
// A page of rows whose keys count on from a whole number goes with its
// first key and count in place of the keys (see counted_rows).
std::string channel_item(std::uint64_t channel, std::uint64_t index, std::string_view message_json);

// A rows message as the stream's sink writes it,
// {"type":"rows","data":{"rows":[..],"rowKeys":["7","8",..]}}, whose keys are
// consecutive whole numbers written as the page's String() writes them: its
// rows' JSON text, the first key and their count. None for any other text
// and for an empty key list.
struct CountedRows {
  std::string_view rows_json;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};
std::optional<CountedRows> counted_rows(std::string_view message_json);
// A query answer as its JSON text is written ({..,"rows":[..],"rowKeys":[..],
// "totalRows":..}) whose row keys count on as counted_rows reads them: where
// the key list's items lie in the text ([begin, end), inside its brackets),
// the first key and their count. None for any other text and for no keys.
struct CountedKeys {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};
std::optional<CountedKeys> counted_answer_keys(std::string_view answer_json);
// The key list's items as the page writes them back: "7","8",...
void append_counted_keys(std::string& out, std::uint64_t first, std::uint64_t count);
// Whether JSON text means the same read as a value inside the batch as
// JSON.parse makes of it: no "__proto__" anywhere, no \u escape of a
// printable character, nested at most kMaxValueDepth arrays and objects deep.
bool reads_as_value(std::string_view json_text);
inline constexpr std::size_t kMaxValueDepth = 64;

// One script for a batch of items, handed to the page in order: each runs on
// its own (one that throws is reported to the page's console and the next
// still runs). The script evaluates to the positions in `pieces`,
// comma-separated, of the channel messages the page refused because it no
// longer holds their channel ("" when none).
std::string batch_script(const std::vector<ScriptPiece>& pieces);
// Reads batch_script's answer: the refused positions below `count`.
std::vector<bool> refused_pieces(std::string_view answer, std::size_t count);

// JSON text that is safe inside a script: non-ASCII characters escaped,
// invalid UTF-8 replaced.
std::string script_json(const nlohmann::ordered_json& value);
// Appends compact JSON text written by our own writers (valid UTF-8) as
// script_json would write the same value: characters from DEL on as \u
// escapes (surrogate pairs past U+FFFF), invalid bytes as U+FFFD.
void append_script_json_text(std::string& out, std::string_view json_text);

}  // namespace korvanest::shell::gtk
