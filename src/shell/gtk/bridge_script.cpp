/*
 * Builds the script injected into the page and the texts later run in it, and reads back what a
 * run answers. The bridge script comes from one template whose three markers are filled with JSON.
 * After that, events and channel messages each become one JSON array whose first number tells the
 * page how to read the rest; batch_script joins such arrays into a single call, and refused_pieces
 * turns the positions it returns into flags. Row keys that merely count upwards are recognised in
 * finished JSON text, so that a first key and a count can stand in for the whole list. Nothing
 * here keeps state between calls.
 */
#include "shell/gtk/bridge_script.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace korvanest::shell::gtk {
namespace {

// @KEY@, @OS@ and @DRAG@ are filled in; everything else is the script as it runs.
constexpr std::string_view kTemplate = R"JS((() => {
  'use strict';
  if (window.top !== window || window.__KORVANEST__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.korvanest;
  if (!handler) return;
  // Taken now, before any page script could replace them.
  const postMessage = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const KEY = @KEY@;
  const OS = Object.freeze(@OS@);
  const DRAG = @DRAG@;
  const EVENT_NAME = /^[A-Za-z0-9\-\/:_]+$/;

  const binary = function (key, value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) return Array.from(value);
    return value;
  };
  const report = (error) => setTimeout(() => { throw error; });
  const safely = (fn, arg) => { try { fn(arg); } catch (error) { report(error); } };

  function send(message) {
    message.key = KEY;
    return postMessage(stringify(message, binary));
  }

  // A large answer comes from the program's extension in this web process
  // before the call's reply, which then only says to take it: the envelope
  // the reply would have carried, read by the engine's JSON reader from the
  // same text. It is held by the call's number; DOC keeps a previous
  // document's answers out. Row keys that count on come as the first and
  // their count, the answer's key list left empty, and are written here (see
  // countedKeys).
  const DOC = Array.from(crypto.getRandomValues(new Uint32Array(4)), (w) => w.toString(16)).join('-');
  const waiting = new Set();
  const held = new Map();
  let nextCall = 1;
  let heldAnswers = 0;
  function hold(doc, call, envelope, first, count) {
    if (doc !== DOC || !waiting.has(call) || held.has(call) || envelope === null || typeof envelope !== 'object') {
      return false;
    }
    if (count > 0) {
      const value = envelope.value;
      const keys = value !== null && typeof value === 'object' ? value.rowKeys : undefined;
      if (!Array.isArray(keys) || keys.length !== 0) return false;
      value.rowKeys = countedKeys(first, count);
    }
    held.set(call, envelope);
    return true;
  }
  // A read's rows may come ahead of its answer, in pieces (arrays of rows,
  // in order), kept by the call's number until its answer, whose rows then
  // say only how many there are: {"pieces": N}. Any other answer drops them.
  const pieces = new Map();
  let pieceAnswers = 0;
  function piece(doc, call, envelope) {
    if (doc !== DOC || !waiting.has(call) || held.has(call) || envelope === null || typeof envelope !== 'object' ||
        !Array.isArray(envelope.value)) {
      return false;
    }
    const rows = pieces.get(call);
    if (rows === undefined) {
      pieces.set(call, envelope.value);
      return true;
    }
    const more = envelope.value;
    for (let i = 0; i < more.length; i++) rows.push(more[i]);
    return true;
  }
  function settle(call) {
    waiting.delete(call);
    const envelope = held.get(call);
    held.delete(call);
    return envelope;
  }
  function takePieces(call, value) {
    const rows = pieces.get(call);
    pieces.delete(call);
    if (rows === undefined || value === null || typeof value !== 'object') return value;
    const marker = value.rows;
    if (marker === null || typeof marker !== 'object' || Array.isArray(marker) || typeof marker.pieces !== 'number') {
      return value;
    }
    if (rows.length !== marker.pieces) throw 'the answer lost rows on its way to the page';
    value.rows = rows;
    pieceAnswers += 1;
    return value;
  }

  function invoke(name, args) {
    const call = nextCall++;
    let sent;
    try {
      sent = send({ kind: 'invoke', name: String(name), args: args === undefined ? {} : args, doc: DOC, call });
    } catch (error) {
      return Promise.reject(String(error));
    }
    waiting.add(call);
    return sent.then(
      (reply) => {
        const envelope = settle(call);
        let answer = typeof reply === 'string' ? parse(reply) : reply;
        if (answer && answer.held === true && envelope !== undefined) {
          heldAnswers += 1;
          answer = envelope;
        }
        if (answer && answer.ok === true) return takePieces(call, answer.value);
        pieces.delete(call);
        throw answer && 'error' in answer ? answer.error : 'the shell gave no answer';
      },
      (failure) => {
        settle(call);
        pieces.delete(call);
        throw failure && failure.message ? failure.message : String(failure);
      });
  }

  const listeners = new Map();
  let nextListener = 1;
  function listen(event, handler) {
    const name = String(event);
    if (!EVENT_NAME.test(name)) {
      return Promise.reject('Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.');
    }
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    const id = nextListener++;
    let byId = listeners.get(name);
    if (!byId) listeners.set(name, (byId = new Map()));
    byId.set(id, handler);
    return Promise.resolve(() => {
      const current = listeners.get(name);
      if (current && current.delete(id) && current.size === 0) listeners.delete(name);
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }
  function deliverEvent(name, payload) {
    const byId = listeners.get(name);
    if (!byId) return;
    for (const [id, handler] of Array.from(byId)) safely(handler, { event: name, id, payload });
  }

  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.#id, { channel: this, next: 0, early: new Map() });
    }
    get id() { return this.#id; }
    toJSON() { return '__CHANNEL__:' + this.#id; }
    // No more messages: the shell stops sending on this channel.
    close() {
      if (channels.delete(this.#id)) send({ kind: 'drop_channel', id: this.#id }).catch(() => {});
    }
  }
  // A message comes as its value, or as its JSON text to parse here.
  function deliverChannel(id, index, message, isText) {
    const entry = channels.get(id);
    if (!entry) return false;
    if (index < entry.next) return true;
    entry.early.set(index, isText ? { text: message } : { value: message });
    while (entry.early.has(entry.next)) {
      const next = entry.early.get(entry.next);
      entry.early.delete(entry.next);
      entry.next += 1;
      safely((m) => entry.channel.onmessage('text' in m ? parse(m.text) : m.value), next);
    }
    return true;
  }
  // A page of rows whose keys are the whole numbers first, first + 1, ...:
  // the message as its text reads, keys written here. Strings the engine's
  // JSON reader makes of short texts go through its table of shared strings,
  // and a million distinct keys cost a large part of reading a stream.
  function countedKeys(first, count) {
    const keys = [];
    for (let i = 0; i < count; i++) keys.push(String(first + i));
    return keys;
  }
  function countedRows(rows, first, count) {
    return { type: 'rows', data: { rows, rowKeys: countedKeys(first, count) } };
  }
  // What the shell sends, in the order it sent it: [0, event, payload] and
  // [2, channel, index, message], or with 1 and 3 when the payload or the
  // message comes as its JSON text, and [4, channel, index, rows, first,
  // count] for a page of rows with counted keys. Each item runs on its own;
  // the answer names the positions of the messages for channels the page no
  // longer holds.
  function deliverBatch(items) {
    let refused = '';
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      try {
        if (item[0] < 2) deliverEvent(item[1], item[0] === 1 ? parse(item[2]) : item[2]);
        else if (!deliverChannel(item[1], item[2], item[0] === 4 ? countedRows(item[3], item[4], item[5]) : item[3],
                                 item[0] === 3)) refused += (refused ? ',' : '') + i;
      } catch (error) {
        report(error);
      }
    }
    return refused;
  }

  // Links that would open a new window (or are clicked with Control or Shift)
  // go to the system's browser through the opener, never into this window.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link || !(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href, location.href); } catch (error) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch((error) => console.warn(error));
  });

  // The title strip: a press moves the window, a double press toggles maximisation.
  const NO_DRAG = 'a,button,input,select,textarea,label,[contenteditable=""],[contenteditable="true"],[role="button"]';
  window.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    for (let el = event.target; el; el = el.parentElement) {
      const mark = el.getAttribute(DRAG);
      if (mark === 'false' || el.matches(NO_DRAG)) return;
      if (mark !== null) {
        event.preventDefault();
        invoke(event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging')
          .catch((error) => console.warn(error));
        return;
      }
    }
  });

  Object.defineProperty(window, '__KORVANEST_IPC__', {
    value: Object.freeze({ batch: deliverBatch, hold, piece, heldAnswers: () => heldAnswers,
                          pieceAnswers: () => pieceAnswers }),
    enumerable: false, configurable: false, writable: false,
  });
  Object.defineProperty(window, '__KORVANEST__', {
    value: Object.freeze({ invoke, listen, emit, Channel, os: OS }),
    enumerable: true, configurable: false, writable: false,
  });
})();
)JS";

// One pass over the template, so that a filled-in value is never scanned again.
std::string fill(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  // Markers are tried in the order given at each position and the first match wins. A marker must
  // not be empty, since the position moves on by the marker's length and would otherwise stand
  // still. An "@" that starts no marker is copied like any other character.
  std::string out;
  out.reserve(text.size() + 256);
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [marker, value] : values) {
      // Near the end compare looks only at what is left of the text, so a marker longer than the
      // rest simply does not match.
      if (text.compare(i, marker.size(), marker) == 0) {
        out += value;
        i += marker.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

// The -1 gives compact text on one line and the true escapes everything outside ASCII. The replace
// handler puts U+FFFD where a string holds invalid UTF-8; the library's default handler would
// throw there.
std::string script_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Works in two alternating steps: copy the longest run of plain ASCII, then decode one character
// and write it as an escape. Quotes, backslashes and control characters are not touched, so the
// input must already be finished JSON text; a raw string passed here would come out unescaped.
void append_script_json_text(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  auto escape = [&out](std::uint32_t unit) {
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Plain ASCII (nearly all of any answer) is copied a run at a time,
    // found eight bytes at a time: a byte of 0x7F or more sets its top bit
    // in itself or in itself plus one, and no byte below it carries.
    std::size_t run = i;
    while (run + 8 <= n) {
      // The bytes are copied into the word because the text may start at any address, where
      // reading it through a cast pointer would not be allowed.
      std::uint64_t word;
      std::memcpy(&word, text.data() + run, sizeof word);
      // A byte of 0x7E plus one is 0x7F and leaves the top bit clear, while 0x7F plus one is 0x80
      // and sets it. This only tells that the word holds such a byte somewhere; the byte loop
      // below finds which one, and also covers the last seven bytes or fewer.
      if ((word | (word + 0x0101010101010101u)) & 0x8080808080808080u) break;
      run += 8;
    }
    while (run < n && static_cast<unsigned char>(text[run]) < 0x7F) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    std::uint32_t cp = c;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else if (c != 0x7F) {
      len = 0;
    }
    // The length test comes first so that a character cut off at the end of the text is refused
    // before its missing bytes are read.
    bool valid = len > 0 && i + len <= n;
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC.
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bytes can still spell something UTF-8 forbids: a value that fits in fewer bytes,
    // a lone surrogate, or a value past U+10FFFF. Two-byte overlong forms need no test here,
    // because their first bytes were refused above.
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;
    }
    if (!valid) {
      // Only one byte is given up and reading resumes at the next, so valid text after a broken
      // character is kept. E2 82 41 gives two replacement characters and then a plain "A".
      escape(0xFFFD);
      ++i;
      continue;
    }
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      escape(0xD800 + (cp >> 10));
      escape(0xDC00 + (cp & 0x3FF));
    } else {
      escape(cp);
    }
    i += len;
  }
}

// The values are filled in as JSON, which is also a valid script expression: strings bring their
// own quotes and escapes, so the markers stand bare in the template. Since fill never rescans a
// value, text inside os_info that looks like a marker stays as it is.
std::string bridge_script(std::string_view invoke_key, const nlohmann::ordered_json& os_info) {
  return fill(kTemplate, {{"@KEY@", script_json(std::string(invoke_key))},
                          {"@OS@", script_json(os_info)},
                          {"@DRAG@", script_json(kDragRegionAttribute)}});
}

bool reads_as_value(std::string_view json_text) {
  // Read as a value, a key "__proto__" would set the object's prototype
  // instead of becoming a member as JSON.parse makes it. Our writers escape
  // no printable character, so the name can only be spelt out.
  if (json_text.find("__proto__") != std::string_view::npos) return false;
  // Depth is counted only outside strings, so brackets within a string do not matter. The scan
  // does not check that the text is valid JSON; it relies on the caller for that.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (in_string) {
      if (c == '\\') {
        // \u0020 to \u00ff could spell such a key another way.
        if (json_text.compare(i + 1, 3, "u00") == 0 && i + 4 < json_text.size() && json_text[i + 4] != '0' &&
            json_text[i + 4] != '1') {
          return false;
        }
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With the limit at 64, text nested 64 deep still passes and the 65th open bracket refuses
      // it.
      if (++depth > kMaxValueDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test in the condition keeps the unsigned counter from wrapping when a closing
      // bracket has no partner.
      --depth;
    }
  }
  return true;
}

namespace {

// The value's JSON text as it stands where it reads as the same value, else
// as a JSON string of that text for the page to parse; whether as a string.
bool append_item_value(std::string& out, std::string_view json_text) {
  if (reads_as_value(json_text)) {
    // The text goes in unquoted, so the batch's own reading turns it into a value and the page
    // needs no second parse.
    out += json_text;
    return false;
  }
  // The text is JSON already: it holds no raw control characters, and only
  // quotes and backslashes need escapes.
  out += '"';
  std::size_t i = 0;
  // Copies everything up to the next quote or backslash in one go, then that character with a
  // backslash before it. The text {"a":1} comes out as "{\"a\":1}", and the page's parse of the
  // resulting string gives the value back.
  while (i < json_text.size()) {
    const std::size_t stop = json_text.find_first_of("\"\\", i);
    const std::size_t end = stop == std::string_view::npos ? json_text.size() : stop;
    out.append(json_text.data() + i, end - i);
    if (end == json_text.size()) break;
    out += '\\';
    out += json_text[end];
    i = end + 1;
  }
  out += '"';
  return true;
}

// `kind` is the item's first number; a value sent as text marks it with +1.
std::string item(char kind, std::string_view head, std::string_view json_text) {
  std::string out;
  // Room for the usual case only; text sent as a string grows by one byte for each quote or
  // backslash and may make the buffer grow again.
  out.reserve(json_text.size() + head.size() + 16);
  out += '[';
  out += kind;
  out += ',';
  out += head;
  out += ',';
  // Whether the value went in as text is known only once it is appended, so the kind is corrected
  // afterwards. It sits at index 1, right after the bracket: '0' becomes '1' and '2' becomes '3',
  // which the page takes as a sign to parse. A kind must therefore be a single digit whose
  // successor means the same item sent as text.
  if (append_item_value(out, json_text)) ++out[1];
  out += ']';
  return out;
}

}  // namespace

// Gives [0,"name",payload], or [1,"name","payload text"] when the payload cannot be read in place.
// The name goes through script_json, so quotes or non-ASCII characters in it cannot break the
// array.
std::string event_item(std::string_view event, const nlohmann::ordered_json& payload) {
  return item('0', script_json(std::string(event)), script_json(payload));
}

namespace {

constexpr std::string_view kKeysHead = R"(,"rowKeys":[)";

// The items of a key list that ends before keys_end, preceded by
// `,"rowKeys":[`: scanned back over digits, quotes and commas only, the
// bracket reached opens the list, since in valid JSON that text can lie
// inside no string. Counted when each key is the one before it plus one.
std::optional<CountedKeys> counted_keys_before(std::string_view text, std::size_t keys_end) {
  // Past this many digits a key is not a number the page writes back the same.
  static constexpr std::size_t kMaxDigits = 15;
  // Walks back from the end of the list to its opening bracket. Only the bytes of the key list
  // itself are read, so the cost does not depend on how large the rows before it are.
  std::size_t open = keys_end;
  while (open > 0) {
    const char c = text[open - 1];
    if (!(c == '"' || c == ',' || (c >= '0' && c <= '9'))) break;
    --open;
  }
  // The tests run in this order so that neither text[open - 1] nor the start of the comparison can
  // fall before the beginning of the text.
  if (open == 0 || text[open - 1] != '[' || open < kKeysHead.size() ||
      text.compare(open - kKeysHead.size(), kKeysHead.size(), kKeysHead) != 0) {
    return std::nullopt;
  }
  CountedKeys out;
  out.begin = open;
  out.end = keys_end;
  // Reads the list forwards and checks its exact form, since the backward scan accepted digits,
  // quotes and commas in any order. "7","8","9" gives first 7 and count 3; "7","9" fails at the
  // second key, where 8 is expected.
  std::size_t i = open;
  while (i < keys_end) {
    // The count is still zero at the first key, so a comma is required, and consumed, only before
    // the later ones.
    if (out.count && text[i++] != ',') return std::nullopt;
    if (i >= keys_end || text[i++] != '"') return std::nullopt;
    const std::size_t digits = i;
    // A very long run of digits may wrap this value, but the length test refuses such a key before
    // the value is used.
    std::uint64_t value = 0;
    while (i < keys_end && text[i] >= '0' && text[i] <= '9') value = value * 10 + static_cast<std::uint64_t>(text[i++] - '0');
    const std::size_t length = i - digits;
    // "0" or digits without a leading zero, as String() writes a number.
    if (length == 0 || length > kMaxDigits || (length > 1 && text[digits] == '0')) return std::nullopt;
    if (i >= keys_end || text[i++] != '"') return std::nullopt;
    // The first key sets the start; each later one must equal the start plus the number of keys
    // already read, which also rules out repeated and descending keys.
    if (out.count == 0) out.first = value;
    else if (value != out.first + out.count) return std::nullopt;
    ++out.count;
  }
  // An empty list reaches this point without a single pass of the loop and has no first key to
  // report. A result therefore always has a count of at least one.
  if (out.count == 0) return std::nullopt;
  return out;
}

}  // namespace

// For {"type":"rows","data":{"rows":[[1],[2]],"rowKeys":["7","8"]}} the result is rows [[1],[2]],
// first 7 and count 2. A text that differs in spacing or member order is not recognised, and
// callers must then treat it as an ordinary message.
std::optional<CountedRows> counted_rows(std::string_view message_json) {
  static constexpr std::string_view kHead = R"({"type":"rows","data":{"rows":)";
  static constexpr std::string_view kTail = "]}}";
  const std::string_view text = message_json;
  // The length test makes sure that the head, the key list's opening and the tail do not overlap
  // one another.
  if (text.size() < kHead.size() + kKeysHead.size() + kTail.size() || !text.starts_with(kHead) ||
      !text.ends_with(kTail)) {
    return std::nullopt;
  }
  // The keys close the message.
  const auto keys = counted_keys_before(text, text.size() - kTail.size());
  // The key list must start after the head and its own opening; otherwise the length of the rows
  // below would wrap around zero.
  if (!keys || keys->begin < kHead.size() + kKeysHead.size()) return std::nullopt;
  CountedRows out;
  // The slice keeps the rows' own brackets and stops before the comma that leads to the keys. It
  // is a view into message_json and is valid only as long as that text is.
  out.rows_json = text.substr(kHead.size(), keys->begin - kKeysHead.size() - kHead.size());
  out.first = keys->first;
  out.count = keys->count;
  return out;
}

std::optional<CountedKeys> counted_answer_keys(std::string_view answer_json) {
  // The answer's last `],"totalRows":` closes its key list: what follows it
  // holds numbers, strings and lists of strings only, and the text can lie
  // inside no string (a quote there follows a backslash). The rows before
  // it, whose values may hold such a key, are not read.
  static constexpr std::string_view kAfter = R"(],"totalRows":)";
  static constexpr std::string_view kHead = R"({"contractVersion":)";
  // Only an answer that starts with this member is looked at; for other text the search below
  // could find the same words in an unrelated place.
  if (!answer_json.starts_with(kHead)) return std::nullopt;
  const std::size_t after = answer_json.rfind(kAfter);
  if (after == std::string_view::npos) return std::nullopt;
  // The position found is that of the closing bracket, which is exactly the end the backward scan
  // expects. The begin and end returned are offsets into answer_json, so they hold only for that
  // same text.
  return counted_keys_before(answer_json, after);
}

// Does in C++ what countedKeys does in the page, so both must write the same keys: first 7 and
// count 3 give "7","8","9". The brackets are left to the caller, and a count of zero adds nothing.
void append_counted_keys(std::string& out, std::uint64_t first, std::uint64_t count) {
  char digits[24];
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += '"';
    // The largest 64-bit number has 20 digits, so the conversion fits in the buffer and its end
    // pointer can be used without checking for an error.
    out.append(digits, std::to_chars(digits, digits + sizeof digits, first + i).ptr);
    out += '"';
  }
}

// Three forms can result. A page of rows with counted keys gives
// [4,channel,index,rows,first,count], such as [4,5,12,[[1],[2]],7,2]. Any other message gives
// [2,channel,index,message], or kind 3 with the message as a string.
std::string channel_item(std::uint64_t channel, std::uint64_t index, std::string_view message_json) {
  const std::string head = std::to_string(channel) + "," + std::to_string(index);
  // The rows go into the array unquoted, so they must read as a value as well. If they do not, the
  // whole message, keys included, takes the ordinary path below, where it ends up as text.
  if (const auto rows = counted_rows(message_json); rows && reads_as_value(rows->rows_json)) {
    std::string out;
    // The 48 extra bytes cover the seven of punctuation and two numbers of up to 20 digits each.
    out.reserve(rows->rows_json.size() + head.size() + 48);
    out += "[4,";
    out += head;
    out += ',';
    out += rows->rows_json;
    out += ',';
    out += std::to_string(rows->first);
    out += ',';
    out += std::to_string(rows->count);
    out += ']';
    return out;
  }
  return item('2', head, message_json);
}

std::string batch_script(const std::vector<ScriptPiece>& pieces) {
  // The whole script is one call with one JSON argument, which the page's
  // engine reads as JSON, without its script parser; the call's value is the
  // script's value.
  static constexpr std::string_view kHead = "__KORVANEST_IPC__.batch([";
  // The 2 is for the closing "])", and each piece counts one byte more for its comma.
  std::size_t size = kHead.size() + 2;
  for (const auto& piece : pieces) size += piece.text.size() + 1;
  std::string out;
  out.reserve(size);
  out += kHead;
  // The page answers with positions in this list, so each piece must be exactly one array and the
  // caller must keep the order until the answer is read. With no pieces the script is a call with
  // an empty list, which answers "".
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ',';
    out += pieces[i].text;
  }
  out += "])";
  return out;
}

// For the answer "0,3" and a count of 4, the first and last flags are set. The answer comes from
// the page, so anything unexpected in it is passed over without an error.
std::vector<bool> refused_pieces(std::string_view answer, std::size_t count) {
  std::vector<bool> refused(count, false);
  std::size_t value = 0;
  bool digits = false;
  // Runs one step past the end and sees a comma there, so that the last number is finished the
  // same way as the others.
  for (std::size_t i = 0; i <= answer.size(); ++i) {
    const char c = i < answer.size() ? answer[i] : ',';
    if (c >= '0' && c <= '9') {
      // Digits stop being added once the value is past count, which keeps a long number from
      // wrapping round to a valid position. With a count of 4, "99999" stops at 9 and is ignored.
      if (value <= count) value = value * 10 + static_cast<std::size_t>(c - '0');
      digits = true;
      continue;
    }
    // The digits flag tells an empty field from a zero; without it the answer "" would mark the
    // first piece as refused. A character that is neither digit nor comma clears the number before
    // it, so "1x,2" marks only position 2.
    if (c == ',' && digits && value < count) refused[value] = true;
    value = 0;
    digits = false;
  }
  return refused;
}

}  // namespace korvanest::shell::gtk
