// SHOW CREATE TABLE's text split into the table and its foreign keys.
#include <gtest/gtest.h>

#include "providers/database/mysql/mysql_provider.hpp"

namespace korvanest::providers::database::mysql {
namespace {

// A foreign key's line leaves the table text and comes back as a bare clause, without its
// indentation or trailing comma. Both halves are compared in each case, so a key cut from the
// table but not listed fails, as does a key listed but left in place.
TEST(MysqlDdlSplit, ForeignKeysLeaveTheTable) {
  struct Case {
    const char* what;
    const char* ddl;
    const char* create;
    std::vector<std::string> keys;
  };
  // Taking out the last lines must also take the comma before them: with both keys of `b` gone,
  // the KEY `a_id` line ends the list and loses its comma. In `c` a CHECK still follows the
  // column, so the column keeps its comma. The doubled backtick in `f``2` is one character of the
  // name and is returned still doubled.
  const Case cases[] = {
      {"no keys",
       "CREATE TABLE `a` (\n  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB",
       "CREATE TABLE `a` (\n  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB",
       {}},
      {"two keys last",
       "CREATE TABLE `b` (\n  `id` int(11) NOT NULL,\n  `a_id` int(11) DEFAULT NULL,\n  KEY `a_id` (`a_id`),\n"
       "  CONSTRAINT `f1` FOREIGN KEY (`a_id`) REFERENCES `a` (`id`),\n"
       "  CONSTRAINT `f``2` FOREIGN KEY (`id`) REFERENCES `b` (`a_id`) ON DELETE CASCADE\n) ENGINE=InnoDB",
       "CREATE TABLE `b` (\n  `id` int(11) NOT NULL,\n  `a_id` int(11) DEFAULT NULL,\n  KEY `a_id` (`a_id`)\n"
       ") ENGINE=InnoDB",
       {"CONSTRAINT `f1` FOREIGN KEY (`a_id`) REFERENCES `a` (`id`)",
        "CONSTRAINT `f``2` FOREIGN KEY (`id`) REFERENCES `b` (`a_id`) ON DELETE CASCADE"}},
      {"a key before a check stays apart from it",
       "CREATE TABLE `c` (\n  `x` int(11) DEFAULT NULL,\n  CONSTRAINT `k` FOREIGN KEY (`x`) REFERENCES `a` (`id`),\n"
       "  CONSTRAINT `CONSTRAINT_1` CHECK (`x` > 0)\n) ENGINE=InnoDB",
       "CREATE TABLE `c` (\n  `x` int(11) DEFAULT NULL,\n  CONSTRAINT `CONSTRAINT_1` CHECK (`x` > 0)\n) ENGINE=InnoDB",
       {"CONSTRAINT `k` FOREIGN KEY (`x`) REFERENCES `a` (`id`)"}},
      {"a column named like a key is a column",
       "CREATE TABLE `d` (\n  `CONSTRAINT `` FOREIGN KEY ` int(11) DEFAULT NULL\n)",
       "CREATE TABLE `d` (\n  `CONSTRAINT `` FOREIGN KEY ` int(11) DEFAULT NULL\n)",
       {}},
  };
  for (const auto& c : cases) {
    const auto parts = split_foreign_keys(c.ddl);
    EXPECT_EQ(parts.create, c.create) << c.what;
    // The vectors are compared whole, so the keys must come in the order of the table text.
    EXPECT_EQ(parts.foreign_keys, c.keys) << c.what;
  }
}

}  // namespace
}  // namespace korvanest::providers::database::mysql
