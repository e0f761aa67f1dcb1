// MongoDB: a CSV file into a collection of the in-process stand-in server,
// through the import command; the documents are read back from the server.
#include <gtest/gtest.h>

#include "import_test_support.hpp"
#include "mongo_peer.hpp"

namespace korvanest::testing::import_it {
namespace {

namespace fs = std::filesystem;

TEST(MongodbImport, CsvRowsBecomeDocumentsOfTheCollection) {
  tests::mongo_peer::MongoPeer peer;
  peer.start();
  QueryApp q;
  q.add_connection("mongo", peer.uri() + "/shop", false, "mongodb");
  const fs::path dir = make_temp_dir("korvanest-import-mongo");
  write_file(dir / "people.csv", "id,name,note\n1,Ann,\"a, \"\"quoted\"\"\nline\"\n2,Bob,\n3,\"\",x\n");
  const json summary = q.ok("imports_from_csv", {{"config", csv_config("mongo", "people", (dir / "people.csv").string())}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  EXPECT_EQ(summary["rowsImported"], 3) << summary.dump();
  const auto documents = peer.documents("shop", "people");
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_NE(documents[0].json().find(R"("note" : "a, \"quoted\"\nline")"), std::string::npos) << documents[0].json();
  EXPECT_NE(documents[1].json().find(R"("note" : null)"), std::string::npos) << documents[1].json();
  EXPECT_NE(documents[2].json().find(R"("name" : "")"), std::string::npos) << documents[2].json();
  fs::remove_all(dir);
  peer.stop();
}

}  // namespace
}  // namespace korvanest::testing::import_it
