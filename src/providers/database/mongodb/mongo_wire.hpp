// The checks a reply from a MongoDB server passes before any of it is read:
// its header against the request it answers, the layout of its body, and the
// structure of every BSON document in it. Each check names what is wrong, or
// gives nothing when the bytes may be read. Pure: no driver, no socket, so
// the fuzz build compiles it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanest::providers::database::mongodb {

inline constexpr std::int32_t kOpReply = 1;
inline constexpr std::int32_t kOpQuery = 2004;
inline constexpr std::int32_t kOpCompressed = 2012;
inline constexpr std::int32_t kOpMsg = 2013;

// The largest message a MongoDB server sends (its maxMessageSizeBytes).
inline constexpr std::int32_t kMaxWireMessage = 48'000'000;
inline constexpr std::size_t kWireHeaderSize = 16;

struct WireHeader {
  std::int32_t length = 0;
  std::int32_t request_id = 0;
  std::int32_t response_to = 0;
  std::int32_t opcode = 0;
};

// Reads the 16 bytes of a header (little-endian).
WireHeader read_wire_header(const std::uint8_t* bytes);
std::int32_t read_wire_int32(const std::uint8_t* bytes);

// "OP_MSG", "OP_REPLY", … or "opcode N".
std::string wire_opcode_name(std::int32_t opcode);

// The header of a reply to a request sent with `request_opcode` (OP_MSG or
// OP_QUERY): the opcode that answers it (or OP_COMPRESSED), a length a
// server may send.
std::optional<std::string> check_reply_header(const WireHeader& header, std::int32_t request_opcode);

// The body of a reply (the bytes after its header) whose header passed:
// OP_MSG's flags and sections, OP_REPLY's counts, OP_COMPRESSED's inner
// opcode and size; every document whole and well formed. A reply announcing
// more replies (moreToCome) answers only a request that allowed it
// (exhaustAllowed: the monitors' streaming hello).
std::optional<std::string> check_reply_body(std::int32_t opcode, std::int32_t request_opcode, std::string_view body,
                                            bool more_allowed = false);

// Whether a checked reply announces another reply to follow it.
bool wire_more_to_come(std::int32_t opcode, std::string_view body);

// One BSON document at the start of `bytes`, which must end exactly at its
// length: lengths that hold together at every level, known element types,
// keys and strings ended where their lengths say. Text that is not UTF-8 is
// not a fault here (the cells mark it). Nesting is followed without
// recursion, to any depth the bytes allow.
std::optional<std::string> check_bson_document(std::string_view bytes);

}  // namespace korvanest::providers::database::mongodb
