#include "services/sessions/typed_transaction.hpp"

#include <gtest/gtest.h>

namespace korvanest::services::sessions {
namespace {

TEST(TypedTransaction, WholeStatementsOnly) {
  const struct {
    const char* sql;
    TypedTransaction expected;
  } cases[] = {
      {"BEGIN", TypedTransaction::Begin},
      {"  begin work ;", TypedTransaction::Begin},
      {"/* c */ BEGIN TRANSACTION -- x", TypedTransaction::Begin},
      {"BEGIN TRAN", TypedTransaction::Begin},
      {"start transaction", TypedTransaction::Begin},
      {"COMMIT", TypedTransaction::Commit},
      {"commit work;", TypedTransaction::Commit},
      {"END", TypedTransaction::Commit},
      {"end transaction", TypedTransaction::Commit},
      {"ROLLBACK", TypedTransaction::Rollback},
      {"rollback tran", TypedTransaction::Rollback},
      {"ROLLBACK TO SAVEPOINT a", TypedTransaction::None},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE", TypedTransaction::None},
      {"BEGIN SELECT 1 END", TypedTransaction::None},
      {"COMMIT; SELECT 1", TypedTransaction::None},
      {"START", TypedTransaction::None},
      {"END LOOP", TypedTransaction::None},
      {"SELECT 'BEGIN'", TypedTransaction::None},
      {"'BEGIN'", TypedTransaction::None},
      {"", TypedTransaction::None},
      {";", TypedTransaction::None},
  };
  for (const auto& c : cases) EXPECT_EQ(typed_transaction_control(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace korvanest::services::sessions
