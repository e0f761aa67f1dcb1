/*
 * Judges a server's reply in two steps and answers each with the text of a fault or with nothing.
 * A caller runs check_reply_header first, then hands the bytes after the header to
 * check_reply_body, which picks a checker by opcode; that checker cuts the body into documents,
 * each of which DocumentWalk follows. Positions are unsigned, so each length is compared with the
 * bytes left before a position moves by it; the later subtractions rely on that order. No state is
 * shared between calls.
 */
#include "providers/database/mongodb/mongo_wire.hpp"

#include <vector>

namespace korvanest::providers::database::mongodb {

namespace {

using Fault = std::optional<std::string>;

std::string at_byte(std::size_t at) { return " (at byte " + std::to_string(at) + ")"; }

std::int32_t int32_at(std::string_view bytes, std::size_t at) {
  return read_wire_int32(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
}

// The end of the zero-ended text starting at `at`, within `end`; none when
// it has no zero byte there.
std::optional<std::size_t> cstring_end(std::string_view bytes, std::size_t at, std::size_t end) {
  // The result is one past the zero byte, where the next field begins: for "ab" stored at 10 the
  // zero is at 12 and 13 comes back.
  for (std::size_t i = at; i < end; ++i) {
    if (bytes[i] == '\0') return i + 1;
  }
  return std::nullopt;
}

// A BSON string (length, bytes, zero) at `at`; its end, or the fault.
Fault string_value(std::string_view bytes, std::size_t at, std::size_t end, std::size_t& next, const char* what) {
  // `at` must not lie past `end`: the subtraction is unsigned and would wrap to a huge size.
  if (end - at < 4) return std::string(what) + " runs past its document" + at_byte(at);
  const std::int32_t length = int32_at(bytes, at);
  // The length counts the closing zero byte but not its own four bytes, so an empty string has
  // length 1 and 0 is a fault. "ab" at 20 has length 3: its text starts at 24 and `next` becomes
  // 27.
  if (length < 1 || static_cast<std::size_t>(length) > end - at - 4) {
    return std::string(what) + "'s length (" + std::to_string(length) + ") runs past its document" + at_byte(at);
  }
  next = at + 4 + static_cast<std::size_t>(length);
  if (bytes[next - 1] != '\0') return std::string(what) + " is not ended by its zero byte" + at_byte(next - 1);
  return std::nullopt;
}

// The fixed size of a value of `type`, or -1 for the kinds read otherwise,
// or -2 for an unknown type.
int fixed_size(std::uint8_t type) {
  // The kinds given -1 must match the cases of DocumentWalk::variable, whose default branch takes
  // the one left over, 0x0F, as code with scope. A kind added here without a case there would be
  // read as that.
  switch (type) {
    case 0x01: case 0x09: case 0x11: case 0x12: return 8;  // double, date, timestamp, int64
    case 0x07: return 12;                                  // ObjectId
    case 0x08: return 1;                                   // bool
    case 0x10: return 4;                                   // int32
    case 0x13: return 16;                                  // decimal128
    case 0x06: case 0x0A: case 0x7F: case 0xFF: return 0;  // undefined, null, max and min key
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: return -1;
    default: return -2;
  }
}

// Where an embedded document starts and must end; checked when it does.
struct Open {
  // One past the document's closing zero byte, which therefore sits at end - 1.
  std::size_t end;
};

// Follows one document from front to back with a stack of the documents still open, the innermost
// last. Opening a nested document checks its length and closing byte and pushes its end; the loop
// in run() then reads its elements and pops back to the parent. Use one object per run, since a
// fault leaves the stack filled.
class DocumentWalk {
 public:
  explicit DocumentWalk(std::string_view bytes) : bytes_(bytes) {}

  Fault run() {
    if (bytes_.size() < 5) return "a document of " + std::to_string(bytes_.size()) + " bytes (at least 5)";
    const std::int32_t length = int32_at(bytes_, 0);
    if (length < 5 || static_cast<std::size_t>(length) != bytes_.size()) {
      return "a document's length (" + std::to_string(length) + ") is not the " + std::to_string(bytes_.size()) +
             " bytes it is given";
    }
    if (auto fault = open(0, bytes_.size())) return fault;
    // Elements start after the four length bytes. In the empty document of 5 bytes `at` is 4 and
    // `end` is 5, so the first pass pops the stack and the loop ends.
    std::size_t at = 4;
    while (!stack_.empty()) {
      const std::size_t end = stack_.back().end;
      // Each value is held to end - 1, so `at` cannot have passed it and equality is enough. After
      // a nested document's pop, `at` stands on the parent's next element or on the parent's own
      // closing byte.
      if (at == end - 1) {  // the zero byte that ends this document
        stack_.pop_back();
        at = end;
        continue;
      }
      if (auto fault = element(at, end)) return fault;
    }
    return std::nullopt;
  }

 private:
  // A document of `length` at `at` inside a parent ending at `end`.
  Fault open(std::size_t at, std::size_t end) {
    // For a nested document, `end` is the parent's limit without its closing byte, so a child
    // cannot claim the parent's zero as its own.
    if (end - at < 5) return "an embedded document runs past its parent" + at_byte(at);
    const std::int32_t length = int32_at(bytes_, at);
    if (length < 5 || static_cast<std::size_t>(length) > end - at) {
      return "a document's length (" + std::to_string(length) + ") runs past its parent" + at_byte(at);
    }
    const std::size_t stop = at + static_cast<std::size_t>(length);
    if (bytes_[stop - 1] != '\0') return "a document is not ended by its zero byte" + at_byte(stop - 1);
    stack_.push_back(Open{stop});
    return std::nullopt;
  }

  // One element at `at` of the document ending at `end` (before its zero
  // byte); moves `at` past it, or into the document it opens.
  Fault element(std::size_t& at, std::size_t end) {
    const auto type = static_cast<std::uint8_t>(bytes_[at]);
    const std::size_t limit = end - 1;
    if (type == 0) return "a document ends before its length says" + at_byte(at);
    const int size = fixed_size(type);
    if (size == -2) return "an element of unknown type " + std::to_string(type) + at_byte(at);
    // The search stops before the document's closing byte, so a key cannot borrow that zero. It
    // also keeps `value` at or below `limit`, which the subtractions after it need.
    const auto key_end = cstring_end(bytes_, at + 1, limit);
    if (!key_end) return "a key runs past its document" + at_byte(at + 1);
    std::size_t value = *key_end;
    if (size >= 0) {
      if (limit - value < static_cast<std::size_t>(size)) return "a value runs past its document" + at_byte(value);
      if (type == 0x08 && static_cast<std::uint8_t>(bytes_[value]) > 1) {
        return "a boolean of value " + std::to_string(static_cast<std::uint8_t>(bytes_[value])) + at_byte(value);
      }
      at = value + static_cast<std::size_t>(size);
      return std::nullopt;
    }
    return variable(type, value, limit, at);
  }

  Fault variable(std::uint8_t type, std::size_t value, std::size_t limit, std::size_t& at) {
    switch (type) {
      case 0x02: case 0x0D: case 0x0E:  // string, code, symbol
        return string_value(bytes_, value, limit, at, "a string");
      case 0x03: case 0x04:  // document, array
        if (auto fault = open(value, limit)) return fault;
        // Skips only the length, because run() walks the elements now that the child is on top of
        // the stack. A child at 11 of length 8 gives `at` 15 and, when it is popped, 19.
        at = value + 4;
        return std::nullopt;
      case 0x05: return binary(value, limit, at);
      case 0x0B: {  // regular expression: pattern and options
        const auto pattern = cstring_end(bytes_, value, limit);
        const auto options = pattern ? cstring_end(bytes_, *pattern, limit) : std::nullopt;
        if (!options) return "a regular expression runs past its document" + at_byte(value);
        at = *options;
        return std::nullopt;
      }
      case 0x0C: {  // DBPointer: a string and an ObjectId
        std::size_t next = 0;
        if (auto fault = string_value(bytes_, value, limit, next, "a DBPointer's name")) return fault;
        if (limit - next < 12) return "a DBPointer runs past its document" + at_byte(next);
        at = next + 12;
        return std::nullopt;
      }
      default: return code_with_scope(value, limit, at);
    }
  }

  Fault binary(std::size_t value, std::size_t limit, std::size_t& at) {
    if (limit - value < 5) return "a binary value runs past its document" + at_byte(value);
    const std::int32_t length = int32_at(bytes_, value);
    if (length < 0 || static_cast<std::size_t>(length) > limit - value - 5) {
      return "a binary value's length (" + std::to_string(length) + ") runs past its document" + at_byte(value);
    }
    // The old binary subtype repeats the length inside.
    if (bytes_[value + 4] == 0x02 && (length < 4 || int32_at(bytes_, value + 5) != length - 4)) {
      return "an old binary value's inner length does not match its length" + at_byte(value);
    }
    // The 5 is four bytes of length and one of subtype. In the old subtype 3 data bytes have an
    // outer length of 7 and an inner one of 3; the outer covers both, so one step fits either
    // form.
    at = value + 5 + static_cast<std::size_t>(length);
    return std::nullopt;
  }

  // Its total length, the code, then the scope document, which is followed
  // as any other embedded document.
  Fault code_with_scope(std::size_t value, std::size_t limit, std::size_t& at) {
    if (limit - value < 4) return "a code-with-scope value runs past its document" + at_byte(value);
    const std::int32_t total = int32_at(bytes_, value);
    // The least total is 14: its own 4 bytes, an empty string of 4 + 1 and an empty document of 5.
    if (total < 14 || static_cast<std::size_t>(total) > limit - value) {
      return "a code-with-scope value's length (" + std::to_string(total) + ") runs past its document" + at_byte(value);
    }
    const std::size_t stop = value + static_cast<std::size_t>(total);
    std::size_t scope = 0;
    if (auto fault = string_value(bytes_, value + 4, stop, scope, "a code-with-scope's code")) return fault;
    // The scope has to reach exactly to `stop`. The total is not kept on the stack, so the parent
    // resumes where the scope ends, and a shorter scope would leave its leftover bytes to be read
    // as elements.
    if (stop - scope < 5 || int32_at(bytes_, scope) != static_cast<std::int32_t>(stop - scope)) {
      return "a code-with-scope value's length (" + std::to_string(total) + ") does not match its parts" +
             at_byte(value);
    }
    if (auto fault = open(scope, stop)) return fault;
    at = scope + 4;
    return std::nullopt;
  }

  std::string_view bytes_;
  std::vector<Open> stack_;
};

// Adds to `count` without resetting it, so the caller starts it at zero. An empty range is no
// fault; asking for a certain number of documents is left to the caller.
Fault message_documents(std::string_view bytes, std::size_t at, std::size_t end, std::size_t& count) {
  while (at < end) {
    if (end - at < 4) return "a document runs past its section" + at_byte(at);
    const std::int32_t length = int32_at(bytes, at);
    if (length < 5 || static_cast<std::size_t>(length) > end - at) {
      return "a document's length (" + std::to_string(length) + ") runs past its section" + at_byte(at);
    }
    if (auto fault = check_bson_document(bytes.substr(at, static_cast<std::size_t>(length)))) return fault;
    at += static_cast<std::size_t>(length);
    ++count;
  }
  return std::nullopt;
}

Fault op_msg_body(std::string_view body, bool more_allowed) {
  if (body.size() < 4) return std::string("an OP_MSG without its flags");
  const auto flags = static_cast<std::uint32_t>(int32_at(body, 0));
  // Bits 0-15 must be understood: this client knows the checksum and
  // moreToCome; a reply that says more replies follow was not asked for.
  if ((flags & 0xFFFCu) != 0) return "an OP_MSG with flags this client does not know (" + std::to_string(flags) + ")";
  if ((flags & 2u) != 0 && !more_allowed) {
    return std::string("an OP_MSG announcing further replies that were not asked for");
  }
  std::size_t end = body.size();
  if ((flags & 1u) != 0) {
    // Flags and checksum take 4 bytes each, hence 8. Moving `end` back keeps the checksum from
    // being read as a section: in a body of 100 bytes the sections end at 96.
    if (end < 8) return std::string("an OP_MSG too short for its checksum");
    end -= 4;
  }
  std::size_t at = 4;
  int bodies = 0;
  while (at < end) {
    const auto kind = static_cast<std::uint8_t>(body[at]);
    ++at;
    if (kind == 0) {
      std::size_t count = 0;
      if (end - at < 4) return "an OP_MSG body section runs past the message" + at_byte(at);
      const std::int32_t length = int32_at(body, at);
      if (length < 5 || static_cast<std::size_t>(length) > end - at) {
        return "an OP_MSG body's length (" + std::to_string(length) + ") runs past the message" + at_byte(at);
      }
      if (auto fault = message_documents(body, at, at + static_cast<std::size_t>(length), count)) return fault;
      at += static_cast<std::size_t>(length);
      ++bodies;
    } else if (kind == 1) {
      if (end - at < 5) return "an OP_MSG document sequence runs past the message" + at_byte(at);
      const std::int32_t size = int32_at(body, at);
      // This size counts its own four bytes, so 5 is an empty name with no documents, which
      // passes.
      if (size < 5 || static_cast<std::size_t>(size) > end - at) {
        return "an OP_MSG document sequence's size (" + std::to_string(size) + ") runs past the message" + at_byte(at);
      }
      const std::size_t stop = at + static_cast<std::size_t>(size);
      const auto name_end = cstring_end(body, at + 4, stop);
      if (!name_end) return "an OP_MSG document sequence's name runs past it" + at_byte(at + 4);
      std::size_t count = 0;
      if (auto fault = message_documents(body, *name_end, stop, count)) return fault;
      at = stop;
    } else {
      return "an OP_MSG section of unknown kind " + std::to_string(kind) + at_byte(at - 1);
    }
  }
  // Sections may come in any order, so the number of body sections is judged after the loop, which
  // also catches a message with no sections at all.
  if (bodies != 1) return "an OP_MSG with " + std::to_string(bodies) + " body sections (one is needed)";
  return std::nullopt;
}

Fault op_reply_body(std::string_view body) {
  if (body.size() < 20) return std::string("an OP_REPLY shorter than its fixed fields");
  const std::int32_t returned = int32_at(body, 16);
  std::size_t count = 0;
  if (auto fault = message_documents(body, 20, body.size(), count)) return fault;
  // The only OP_REPLY this client asks for answers a command: one document.
  if (returned != 1 || count != 1) {
    return "an OP_REPLY announcing " + std::to_string(returned) + " documents and holding " + std::to_string(count) +
           " (a command's reply is one)";
  }
  return std::nullopt;
}

Fault op_compressed_body(std::string_view body, std::int32_t request_opcode) {
  if (body.size() < 9) return std::string("an OP_COMPRESSED shorter than its fixed fields");
  const std::int32_t original = int32_at(body, 0);
  const std::int32_t size = int32_at(body, 4);
  const auto compressor = static_cast<std::uint8_t>(body[8]);
  const std::int32_t wanted = request_opcode == kOpQuery ? kOpReply : kOpMsg;
  if (original != wanted) {
    return "the MongoDB server answered an " + wire_opcode_name(request_opcode) + " request with a compressed " +
           wire_opcode_name(original);
  }
  // The announced size leaves out the message header, so its ceiling is 48,000,000 - 16 =
  // 47,999,984.
  if (size < 0 || size > kMaxWireMessage - static_cast<std::int32_t>(kWireHeaderSize)) {
    return "an OP_COMPRESSED announcing " + std::to_string(size) + " bytes once uncompressed";
  }
  if (compressor > 3) return "an OP_COMPRESSED with unknown compressor " + std::to_string(compressor);
  // Uncompressed ("noop") contents are checked as the message they hold.
  if (compressor == 0) {
    const std::string_view inner = body.substr(9);
    if (inner.size() != static_cast<std::size_t>(size)) return std::string("an OP_COMPRESSED whose size does not match");
    // An inner message may not announce further replies, whatever check_reply_body was told. This
    // agrees with wire_more_to_come, which answers false for OP_COMPRESSED.
    return original == kOpMsg ? op_msg_body(inner, false) : op_reply_body(inner);
  }
  return std::nullopt;
}

}  // namespace

// Needs four readable bytes. Joining them as unsigned values keeps the shift of a high top byte
// well defined and the result the same on any machine: bytes 10 01 00 00 (hex) give 16 + 256 =
// 272.
std::int32_t read_wire_int32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

WireHeader read_wire_header(const std::uint8_t* bytes) {
  return WireHeader{read_wire_int32(bytes), read_wire_int32(bytes + 4), read_wire_int32(bytes + 8),
                    read_wire_int32(bytes + 12)};
}

std::string wire_opcode_name(std::int32_t opcode) {
  switch (opcode) {
    case kOpReply: return "OP_REPLY";
    case kOpQuery: return "OP_QUERY";
    case kOpCompressed: return "OP_COMPRESSED";
    case kOpMsg: return "OP_MSG";
    default: return "opcode " + std::to_string(opcode);
  }
}

// A request opcode other than OP_QUERY is taken to expect OP_MSG. The length includes the header,
// so once this passes, the body left to read has between 5 and 47,999,984 bytes.
std::optional<std::string> check_reply_header(const WireHeader& header, std::int32_t request_opcode) {
  const std::int32_t wanted = request_opcode == kOpQuery ? kOpReply : kOpMsg;
  if (header.opcode != wanted && header.opcode != kOpCompressed) {
    return "the MongoDB server answered an " + wire_opcode_name(request_opcode) + " request with " +
           (header.opcode == kOpReply ? "a legacy OP_REPLY" : wire_opcode_name(header.opcode));
  }
  if (header.length < static_cast<std::int32_t>(kWireHeaderSize) + 5) {
    return "the MongoDB server sent a reply of " + std::to_string(header.length) +
           " bytes, shorter than any reply can be";
  }
  if (header.length > kMaxWireMessage) {
    return "the MongoDB server announced a reply of " + std::to_string(header.length) + " bytes, more than the " +
           std::to_string(kMaxWireMessage) + " a server sends";
  }
  return std::nullopt;
}

std::optional<std::string> check_reply_body(std::int32_t opcode, std::int32_t request_opcode, std::string_view body,
                                            bool more_allowed) {
  Fault fault;
  if (opcode == kOpMsg) {
    fault = op_msg_body(body, more_allowed);
  } else if (opcode == kOpReply) {
    fault = op_reply_body(body);
  } else if (opcode == kOpCompressed) {
    fault = op_compressed_body(body, request_opcode);
  } else {
    fault = "a reply with " + wire_opcode_name(opcode);
  }
  // A fault that opens with "the MongoDB server", such as the opcode mismatch from
  // op_compressed_body, is already a full sentence and stays as it is; the others are fragments
  // and get this lead-in.
  if (fault && fault->rfind("the MongoDB server", 0) != 0) return "the MongoDB server's reply is malformed: " + *fault;
  return fault;
}

// Tests bit 1 of the flags, the same bit op_msg_body lets through when more_allowed is set. The
// size test comes first so that a short body answers false.
bool wire_more_to_come(std::int32_t opcode, std::string_view body) {
  return opcode == kOpMsg && body.size() >= 4 && (static_cast<std::uint32_t>(int32_at(body, 0)) & 2u) != 0;
}

std::optional<std::string> check_bson_document(std::string_view bytes) { return DocumentWalk(bytes).run(); }

}  // namespace korvanest::providers::database::mongodb
