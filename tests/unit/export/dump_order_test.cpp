// The order of a dump's tables and views.
#include <gtest/gtest.h>

#include "services/export/dump_order.hpp"

namespace korvanest::services::export_ {
namespace {

using Needs = std::vector<std::vector<std::size_t>>;
using Order = std::vector<std::size_t>;

TEST(DumpOrder, ObjectsComeAfterWhatTheyNeed) {
  struct Case {
    const char* what;
    Needs needs;
    Order order;
    bool cycle;
  };
  // needs[i] holds the indexes that object i depends on. In the chain, 0 needs 1 and 1 needs 2, so
  // the order is 2, 1, 0. In the cycle ahead of its dependent, 1 and 2 need each other while 0
  // merely waits for 1: the order is broken open at 1, not at 0, and 0 follows as soon as 1 is
  // out.
  const Case cases[] = {
      {"no needs keep the listing", {{}, {}, {}}, {0, 1, 2}, false},
      {"a key to a later table", {{1}, {}}, {1, 0}, false},
      {"a chain listed backwards", {{1}, {2}, {}}, {2, 1, 0}, false},
      {"a self reference keeps its place", {{}, {1}, {}}, {0, 1, 2}, true},
      {"a cycle: the first left goes first", {{1}, {0}, {}}, {2, 0, 1}, true},
      {"a cycle ahead of its dependent", {{1}, {2}, {1}}, {1, 0, 2}, true},
      {"unknown indexes are ignored", {{7}, {}}, {0, 1}, false},
  };
  for (const auto& c : cases) {
    const DependencyOrder got = order_by_dependencies(c.needs);
    EXPECT_EQ(got.order, c.order) << c.what;
    EXPECT_EQ(got.cycle, c.cycle) << c.what;
  }
}

TEST(DumpOrder, MentionsNameAsAWord) {
  struct Case {
    const char* text;
    const char* name;
    const char* quoted;
    bool found;
  };
  // Letters, digits and underscores extend a word, so v1 is found neither in v10 nor in my_v1,
  // while the dot in public.V1 ends one and case is ignored.
  const Case cases[] = {
      {"SELECT * FROM v1", "v1", "\"v1\"", true},
      {"SELECT * FROM v10", "v1", "\"v1\"", false},
      {"SELECT * FROM my_v1", "v1", "\"v1\"", false},
      {"SELECT * FROM public.V1 x", "v1", "\"v1\"", true},
      {"SELECT a FROM \"my view\"", "my view", "\"my view\"", true},
      {"SELECT a FROM \"a\"\"b\"", "a\"b", "\"a\"\"b\"", true},
      {"SELECT a FROM `shop`.`base`", "base", "`base`", true},
      {"SELECT a FROM based", "base", "`base`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_name(c.text, c.name, c.quoted), c.found) << c.text << " / " << c.name;
}

}  // namespace
}  // namespace korvanest::services::export_
