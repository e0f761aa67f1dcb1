#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include "services/database/column_registry.hpp"
#include "support/app_error.hpp"
#include "runtime_quiesce.hpp"

namespace korvanest::services::database {
namespace {

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

// A resolver that counts its fetches and answers a fixed table; the real
// catalogue readers are exercised by the integration tests.
class CountingResolver final : public domain::ports::ColumnTypeResolver {
 public:
  CountingResolver(std::shared_ptr<ManualClock> clock, bool fail = false) : clock_(std::move(clock)), fail_(fail) {}
  Task<std::vector<domain::ColumnDescriptor>> fetch_table_columns(std::string, std::string table) const override {
    ++fetches;
    if (fail_) throw AppError(ErrorCode::QUERY_001, "catalogue unreachable");
    domain::ColumnDescriptor mood;
    mood.column = "mood";
    mood.editability = domain::ColumnEditability::Degraded;
    mood.type_structure = domain::TypeStructure::Enum;
    mood.native_type_name = "public.mood";
    mood.enum_values = std::vector<std::string>{"ok", "sad"};
    mood.fetched_at = clock_->now();
    domain::ColumnDescriptor blob;
    blob.column = "blob";
    blob.editability = domain::ColumnEditability::Readonly;
    blob.type_unknown = true;
    blob.native_type_name = "weird";
    blob.fetched_at = clock_->now();
    if (table == "empty") co_return std::vector<domain::ColumnDescriptor>{};
    co_return std::vector<domain::ColumnDescriptor>{mood, blob};
  }
  mutable std::atomic<int> fetches{0};

 private:
  std::shared_ptr<ManualClock> clock_;
  bool fail_;
};

TEST(ColumnRegistry, CachesForTheTimeToLiveThenFetchesAgain) {
  auto clock = std::make_shared<ManualClock>();
  auto registry = std::make_shared<ColumnRegistry>(std::chrono::seconds(900), clock);
  auto resolver = std::make_shared<CountingResolver>(clock);
  registry->set_resolver("c1", resolver);

  auto mood = run(registry->lookup_column_descriptor("c1", "db", "t", "mood"));
  ASSERT_TRUE(mood);
  EXPECT_EQ(mood->native_type_name, "public.mood");
  EXPECT_TRUE(run(registry->lookup_column_descriptor("c1", "db", "t", "blob")));
  EXPECT_EQ(resolver->fetches, 1) << "one fetch serves the whole table";

  clock->advance(std::chrono::seconds(899));
  EXPECT_TRUE(run(registry->lookup_column_descriptor("c1", "db", "t", "mood")));
  EXPECT_EQ(resolver->fetches, 1);
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(run(registry->lookup_column_descriptor("c1", "db", "t", "mood")));
  EXPECT_EQ(resolver->fetches, 2);

  // Names are compared byte for byte.
  EXPECT_FALSE(run(registry->lookup_column_descriptor("c1", "db", "t", "Mood")));
  // A clock that went back makes the entry count as missing.
  clock->advance(-std::chrono::seconds(3600));
  const int before = resolver->fetches;
  EXPECT_TRUE(run(registry->lookup_column_descriptor("c1", "db", "t", "mood")));
  EXPECT_EQ(resolver->fetches, before + 1);
}

TEST(ColumnRegistry, NoResolverGivesNoDescriptionAndAFailingOneItsError) {
  auto clock = std::make_shared<ManualClock>();
  ColumnRegistry registry(std::chrono::seconds(900), clock);
  EXPECT_FALSE(run(registry.lookup_column_descriptor("none", "db", "t", "mood")));
  EXPECT_TRUE(run(registry.refresh_table_descriptors("none", "db", "t")).empty());
  // A catalogue that could not be read is not a table without descriptions.
  registry.set_resolver("bad", std::make_shared<CountingResolver>(clock, true));
  for (int i = 0; i < 2; ++i) {
    try {
      i == 0 ? (void)run(registry.lookup_column_descriptor("bad", "db", "t", "mood"))
             : (void)run(registry.refresh_table_descriptors("bad", "db", "t"));
      ADD_FAILURE() << "the failure was swallowed";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "QUERY_001");
      EXPECT_EQ(e.message(), "catalogue unreachable");
    }
  }
  EXPECT_EQ(registry.cached_count(), 0u);
  // A resolver that finds no columns is asked again every time.
  auto empty = std::make_shared<CountingResolver>(clock);
  registry.set_resolver("mssql", empty);
  EXPECT_FALSE(run(registry.lookup_column_descriptor("mssql", "db", "empty", "x")));
  EXPECT_FALSE(run(registry.lookup_column_descriptor("mssql", "db", "empty", "x")));
  EXPECT_EQ(empty->fetches, 2);
}

TEST(ColumnRegistry, InvalidationDropsOnlyThatConnection) {
  auto clock = std::make_shared<ManualClock>();
  auto registry = std::make_shared<ColumnRegistry>(std::chrono::seconds(900), clock);
  auto r1 = std::make_shared<CountingResolver>(clock);
  auto r2 = std::make_shared<CountingResolver>(clock);
  registry->set_resolver("c1", r1);
  registry->set_resolver("c2", r2);
  EXPECT_EQ(run(registry->refresh_table_descriptors("c1", "db", "t")).size(), 2u);
  EXPECT_EQ(run(registry->refresh_table_descriptors("c2", "db", "t")).size(), 2u);
  EXPECT_EQ(registry->cached_count(), 4u);
  registry->invalidate_connection_columns("c1");
  EXPECT_EQ(registry->cached_count(), 2u);
  EXPECT_TRUE(registry->has_resolver("c1"));
  auto callback = make_invalidation_callback(registry);
  callback("c2");
  EXPECT_EQ(registry->cached_count(), 0u);
  EXPECT_FALSE(registry->has_resolver("c2"));
}

TEST(ApplyColumnDescriptor, AnUnknownTypeChangesOnlyTheEditability) {
  domain::ColumnDescriptor d;
  d.editability = domain::ColumnEditability::Readonly;
  d.type_unknown = true;
  d.native_type_name = "x";
  domain::ResultColumn c;
  c.native_type_name = "kept";
  apply_column_descriptor(c, d);
  EXPECT_EQ(c.editability, domain::ColumnEditability::Readonly);
  EXPECT_EQ(c.native_type_name, "kept");
  d.type_unknown = false;
  d.type_structure = domain::TypeStructure::Domain;
  apply_column_descriptor(c, d);
  EXPECT_EQ(c.native_type_name, "x");
  EXPECT_EQ(c.type_structure, domain::TypeStructure::Domain);
  EXPECT_FALSE(c.enum_values);
}

}  // namespace
}  // namespace korvanest::services::database
