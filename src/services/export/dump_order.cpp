/*
 * Places objects one at a time, each round taking the earliest in the listing whose needs are all
 * placed. When none is ready, a walk over the unplaced objects finds one that lies on a cycle, and
 * placing it lets those waiting on it move. Separately, a text search tells whether a definition
 * names an object. No state outlives a call.
 */
#include "services/export/dump_order.hpp"

#include <algorithm>
#include <cctype>

namespace korvanest::services::export_ {
namespace {

bool identifier_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up count as identifier characters, so a UTF-8 letter beside a name prevents a
  // match.
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Whether `start` reaches itself through objects not yet placed.
bool on_cycle(std::size_t start, const std::vector<std::vector<std::size_t>>& needs, const std::vector<bool>& placed) {
  const std::size_t n = needs.size();
  std::vector<bool> seen(n, false);
  std::vector<std::size_t> stack{start};
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    for (std::size_t d : needs[at]) {
      if (d >= n || placed[d] || d == at) continue;  // a self reference blocks nothing
      if (d == start) return true;
      // Without this mark, a cycle that does not pass through `start` would keep the walk going
      // forever.
      if (!seen[d]) {
        seen[d] = true;
        stack.push_back(d);
      }
    }
  }
  return false;
}

}  // namespace

DependencyOrder order_by_dependencies(const std::vector<std::vector<std::size_t>>& depends_on) {
  const std::size_t n = depends_on.size();
  DependencyOrder out;
  std::vector<bool> placed(n, false);
  auto ready = [&](std::size_t i) {
    // An index outside the input counts as met, since it could never be placed.
    return std::all_of(depends_on[i].begin(), depends_on[i].end(),
                       [&](std::size_t d) { return d == i || d >= n || placed[d]; });
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t d : depends_on[i]) out.cycle = out.cycle || d == i;
  }
  while (out.order.size() < n) {
    std::size_t next = n;
    std::size_t first_left = n;
    for (std::size_t i = 0; i < n && next == n; ++i) {
      if (placed[i]) continue;
      if (first_left == n) first_left = i;
      if (ready(i)) next = i;
    }
    if (next == n) {
      // Nothing is ready: start the first cycle in the listing, so that
      // objects merely waiting behind it keep waiting.
      out.cycle = true;
      next = first_left;
      // With needs {1}, {2}, {1}, object 0 only waits, so 1 is placed first; the next round starts
      // again at 0, giving 1, 0, 2.
      for (std::size_t i = first_left; i < n; ++i) {
        if (!placed[i] && on_cycle(i, depends_on, placed)) {
          next = i;
          break;
        }
      }
    }
    placed[next] = true;
    out.order.push_back(next);
  }
  return out;
}

bool mentions_name(std::string_view text, std::string_view name, std::string_view quoted) {
  if (!quoted.empty() && text.find(quoted) != std::string_view::npos) return true;
  if (name.empty() || name.size() > text.size()) return false;
  // A rejected hit does not end the search: for "orders" in "old_orders, orders", the underscore
  // rules out position 4 and position 12 matches.
  for (std::size_t at = 0; at + name.size() <= text.size(); ++at) {
    if (!same_ignoring_case(text.substr(at, name.size()), name)) continue;
    const bool open_before = at == 0 || !identifier_char(text[at - 1]);
    const std::size_t end = at + name.size();
    const bool open_after = end == text.size() || !identifier_char(text[end]);
    if (open_before && open_after) return true;
  }
  return false;
}

}  // namespace korvanest::services::export_
