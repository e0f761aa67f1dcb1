// A server's bytes, as they may come: read by the RESP reader whole and in
// pieces of any size, with and without the limits on what is kept, and made
// into result grids. No crash, no hang; the same replies whatever the pieces;
// nothing kept beyond the limits; no grid longer than its row limit; every
// reply converts to JSON that can be written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/redis/redis_text.hpp"
#include "providers/database/redis/resp_client.hpp"

namespace rd = korvanest::providers::database::redis;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool same(const rd::RespReply& a, const rd::RespReply& b) {
  if (a.type != b.type || a.integer != b.integer || a.text != b.text || a.omitted != b.omitted ||
      a.elements.size() != b.elements.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!same(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

// Elements kept at any depth; checks each array against the per-array limit.
std::size_t kept(const rd::RespReply& r, const rd::RespKeep& keep, std::size_t depth) {
  if (depth > rd::kRespMaxNesting) fault("a reply nested beyond the limit");
  if (r.elements.size() > keep.per_array) fault("an array kept beyond its limit");
  std::size_t n = r.elements.size();
  for (const auto& e : r.elements) n += kept(e, keep, depth + 1);
  return n;
}

struct Outcome {
  std::vector<rd::RespReply> replies;
  bool refused = false;
};

// Reads every reply of `wire`, fed in pieces of `step` bytes.
Outcome read_all(std::string_view wire, std::size_t step, const rd::RespKeep& keep) {
  Outcome out;
  rd::RespParser parser;
  parser.set_keep(keep);
  try {
    for (std::size_t at = 0; at < wire.size(); at += step) {
      parser.feed(wire.data() + at, std::min(step, wire.size() - at));
      while (auto r = parser.next()) out.replies.push_back(std::move(*r));
    }
  } catch (const rd::RespError& e) {
    if (e.kind() != rd::RespError::Kind::Protocol) fault("a reader failure that is not a protocol error");
    out.refused = true;
  }
  return out;
}

const char* const kLines[] = {"GET k",       "HGETALL h",      "LRANGE l 0 -1", "SSCAN s 0",  "HSCAN h 0",
                              "SRANDMEMBER s -9", "INFO",      "SCAN 0",        "XRANGE s - +", "SMISMEMBER s a"};

void grid_of(std::string_view wire, std::size_t line, std::size_t row_limit) {
  rd::ReplyGrid grid(kLines[line], row_limit);
  rd::RespParser parser;
  parser.set_sink(grid.sink());
  parser.set_keep(grid.keep());
  std::optional<rd::RespReply> reply;
  try {
    parser.feed(wire.data(), wire.size());
    reply = parser.next();
  } catch (const rd::RespError&) {
    return;
  }
  if (!reply) return;
  const auto result = grid.finish(std::move(*reply));
  // INFO's rows are the lines of one text; every other grid holds to its limit.
  if (result.rows.size() > row_limit && std::string_view(kLines[line]) != "INFO") {
    fault("a grid longer than its row limit");
  }
  for (const auto& row : result.rows) {
    for (const auto& cell : row) (void)cell.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0: the piece size; byte 1: the limits and the grid's command.
  const std::size_t step = 1 + data[0] % 64;
  const std::uint8_t shape = data[1];
  const std::string_view wire(reinterpret_cast<const char*>(data + 2), size - 2);

  const rd::RespKeep unlimited;
  const rd::RespKeep tight{1 + (shape & 7u), 4 + ((shape >> 3) & 15u)};
  for (const rd::RespKeep* keep : {&unlimited, &tight}) {
    const Outcome whole = read_all(wire, wire.size() + 1, *keep);
    const Outcome pieces = read_all(wire, step, *keep);
    if (whole.refused != pieces.refused || whole.replies.size() != pieces.replies.size()) {
      fault("the pieces changed what was read");
    }
    for (std::size_t i = 0; i < whole.replies.size(); ++i) {
      if (!same(whole.replies[i], pieces.replies[i])) fault("the pieces changed a reply");
      const std::size_t n = kept(whole.replies[i], *keep, 0);
      if (keep == &tight && n > keep->total + rd::kRespMaxNesting) fault("a reply kept beyond its total");
      (void)rd::redis_value_to_json(whole.replies[i]).dump(-1, ' ', false,
                                                            nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  grid_of(wire, (shape >> 4) % std::size(kLines), 1 + (shape & 3u));
  return 0;
}
