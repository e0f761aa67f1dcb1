/*
 * Turns the text of a showplan into a tree of plan nodes by scanning for RelOp tags, without a
 * general XML parser. build_mssql_plan_tree finds the first start tag and hands it to plan_tree,
 * which reads the attributes, finds the matching end tag and calls itself for the elements
 * between. Positions are offsets into one shared text, and a call reports through `after` where
 * its caller goes on searching. Unfinished markup is not refused: a missing ">" or end tag makes
 * the element run to the end of the text.
 */
#include "providers/database/mssql/ms_plan.hpp"

#include <string>

namespace korvanest::providers::database::mssql {

namespace {

constexpr std::string_view kOpen = "<RelOp";
constexpr std::string_view kClose = "</RelOp>";

// The byte after the name must end it, so that a longer element name beginning with RelOp is not
// taken for one; a name cut off by the end of the text does not count either.
std::size_t find_relop_start(std::string_view text, std::size_t from) {
  for (auto at = text.find(kOpen, from); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    const std::size_t next = at + kOpen.size();
    if (next < text.size()) {
      const char c = text[next];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/') return at;
    }
  }
  return std::string_view::npos;
}

// The position of the ">" that ends the tag starting at `start`; quoted
// attribute values may hold ">".
std::size_t tag_end(std::string_view text, std::size_t start) {
  char quote = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return text.size();
}

// `tag` comes without its ">", so the slash is the last character once trailing blanks are gone.
bool self_closing(std::string_view tag) {
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t' || tag.back() == '\n' || tag.back() == '\r')) {
    tag.remove_suffix(1);
  }
  return !tag.empty() && tag.back() == '/';
}

// After the element whose content starts at `from`: nested RelOp start tags
// raise the depth (self-closing ones do not, they close themselves).
std::size_t find_relop_end(std::string_view text, std::size_t from) {
  // Depth 1 is the element itself. With one nested element the depth goes 1, 2, 1, 0, and the
  // result is the position just past the second end tag.
  int depth = 1;
  std::size_t i = from;
  while (i < text.size()) {
    const auto close = text.find(kClose, i);
    const auto open = find_relop_start(text, i);
    if (close == std::string_view::npos) return text.size();
    if (open != std::string_view::npos && open < close) {
      const auto end = tag_end(text, open);
      if (!self_closing(text.substr(open, end - open))) ++depth;
      i = end + 1;
      continue;
    }
    if (--depth == 0) return close + kClose.size();
    i = close + kClose.size();
  }
  return text.size();
}

// Works in a single pass: what a replacement yields is not read again, so "&amp;lt;" becomes
// "&lt;" and not "<". Numeric references stay as written.
std::string decode_entities(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '&') {
      static const std::pair<std::string_view, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (const auto& [name, ch] : entities) {
        if (v.substr(i, name.size()) == name) {
          out.push_back(ch);
          i += name.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out.push_back(v[i]);
  }
  return out;
}

// An attribute of a start tag, its entities decoded; the name must stand on
// its own (not the end of a longer name).
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  for (auto at = tag.find(key); at != std::string_view::npos; at = tag.find(key, at + 1)) {
    if (at == 0 || !(tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n' || tag[at - 1] == '\r')) continue;
    const std::size_t begin = at + key.size();
    const auto end = tag.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    return decode_entities(tag.substr(begin, end - begin));
  }
  return std::nullopt;
}

domain::PlanNode plan_tree(std::string_view text, std::size_t start, std::size_t& after, int depth) {
  const std::size_t end_of_tag = tag_end(text, start);
  const std::string_view tag = text.substr(start, end_of_tag - start);
  domain::PlanNode node;
  const auto physical = attribute(tag, "PhysicalOp");
  const auto logical = attribute(tag, "LogicalOp");
  node.label = physical ? *physical : logical ? *logical : "Operator";
  if (physical && logical) node.detail = *logical;
  if (auto rows = attribute(tag, "EstimateRows")) node.metrics.push_back({"rows", *rows});
  if (auto cost = attribute(tag, "EstimatedTotalSubtreeCost")) node.metrics.push_back({"cost", *cost});
  const std::size_t content = std::min(end_of_tag + 1, text.size());
  // The depth limit bounds the recursion. `after` then points just behind the start tag, so the
  // caller's loop finds the elements inside and adds them as its own children.
  if (self_closing(tag) || depth > 200) {
    after = content;
    return node;
  }
  const std::size_t end = find_relop_end(text, content);
  for (std::size_t at = find_relop_start(text, content); at != std::string_view::npos && at < end;
       at = find_relop_start(text, at)) {
    std::size_t child_after = at;
    node.children.push_back(plan_tree(text, at, child_after, depth + 1));
    // Going on from behind the child keeps its descendants from being added a second time; the
    // maximum makes the loop advance in any case.
    at = std::max(child_after, at + 1);
  }
  after = end;
  return node;
}

}  // namespace

std::optional<domain::PlanNode> build_mssql_plan_tree(std::string_view plan) {
  const auto start = find_relop_start(plan, 0);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t after = 0;
  return plan_tree(plan, start, after, 0);
}

}  // namespace korvanest::providers::database::mssql
