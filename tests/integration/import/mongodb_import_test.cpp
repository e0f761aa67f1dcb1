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

// How many documents each of the named collections holds, as pymongo (a
// client sharing no code with ours) reads them from the stand-in.
json pymongo_counts(const tests::mongo_peer::MongoPeer& peer, const std::string& namespaces) {
  return export_it::python_json(R"(
import json, sys, pymongo
c = pymongo.MongoClient(sys.argv[1], directConnection=True, serverSelectionTimeoutMS=5000)
out = {}
for ns in sys.argv[2:]:
    db, coll = ns.split('.', 1)
    out[ns] = len(list(c[db][coll].find()))
print(json.dumps(out))
)",
                                peer.uri() + " " + namespaces);
}

// The connection has "shop" selected; an import aimed at "sales" lands there,
// and the connection keeps "shop" for the next import that names none.
TEST(MongodbImport, RowsLandInTheDatabaseTheImportNames) {
  for (const bool replica_set : {false, true}) {
    SCOPED_TRACE(replica_set ? "replica set (in a transaction)" : "standalone");
    tests::mongo_peer::MongoPeer peer(replica_set ? tests::mongo_peer::PeerOptions{"rs0"}
                                                  : tests::mongo_peer::PeerOptions{});
    peer.start();
    QueryApp q;
    q.add_connection("mongo", peer.uri() + (replica_set ? "/shop?replicaSet=rs0" : "/shop"), false, "mongodb");
    const fs::path dir = make_temp_dir("korvanest-import-mongo-db");
    write_file(dir / "people.csv", "id,name\n1,Ann\n2,Bob\n");
    json summary = q.ok("imports_from_csv", {{"config", csv_config("mongo", "people", (dir / "people.csv").string(),
                                                                   json::object(), "sales")}});
    EXPECT_EQ(summary["success"], true) << summary.dump();
    EXPECT_EQ(summary["rowsImported"], 2) << summary.dump();
    EXPECT_EQ(peer.documents("sales", "people").size(), 2u);
    EXPECT_EQ(peer.documents("shop", "people").size(), 0u);

    summary = q.ok("imports_from_csv", {{"config", csv_config("mongo", "people", (dir / "people.csv").string())}});
    EXPECT_EQ(summary["rowsImported"], 2) << summary.dump();
    EXPECT_EQ(pymongo_counts(peer, "sales.people shop.people"), json({{"sales.people", 2}, {"shop.people", 2}}));
    fs::remove_all(dir);
    peer.stop();
  }
}

// In a transaction a refused document (a duplicate _id in the third batch)
// takes the earlier batches back with it, also when errors are to be skipped:
// a document store has no savepoint to go back to.
TEST(MongodbImport, ARefusedDocumentInATransactionLeavesTheCollectionEmpty) {
  tests::mongo_peer::MongoPeer peer(tests::mongo_peer::PeerOptions{"rs0"});
  peer.start();
  QueryApp q;
  q.add_connection("mongo", peer.uri() + "/shop?replicaSet=rs0", false, "mongodb");
  const fs::path dir = make_temp_dir("korvanest-import-mongo-tx");
  write_file(dir / "dup.json", R"([{"_id": "a", "n": 1}, {"_id": "b", "n": 2}, {"_id": "a", "n": 3}])");
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip errors" : "stop on error");
    json config = csv_config("mongo", "dup", (dir / "dup.json").string(), {{"batchSize", 1}, {"skipErrors", skip}},
                             "sales");
    config["format"] = "json";
    const json summary = q.ok("imports_from_json", {{"config", config}});
    EXPECT_EQ(summary["success"], false) << summary.dump();
    EXPECT_EQ(summary["rowsImported"], 0) << summary.dump();
    ASSERT_FALSE(summary["errors"].empty()) << summary.dump();
    EXPECT_NE(summary["errors"][0]["error"].get<std::string>().find("item 3"), std::string::npos) << summary.dump();
    EXPECT_EQ(pymongo_counts(peer, "sales.dup"), json({{"sales.dup", 0}}));
  }
  fs::remove_all(dir);
  peer.stop();
}

// A standalone server has no transaction: the documents before a refused
// one stay written and are counted, the refusal names its item with the
// server's text, and skipping errors goes on with the documents after it.
TEST(MongodbImport, ARefusedDocumentOnAStandaloneServerKeepsTheBatchesBeforeIt) {
  tests::mongo_peer::MongoPeer peer;
  peer.start();
  QueryApp q;
  q.add_connection("mongo", peer.uri() + "/shop", false, "mongodb");
  const fs::path dir = make_temp_dir("korvanest-import-mongo-standalone");
  write_file(dir / "dup.json", R"([{"_id": "a"}, {"_id": "b"}, {"_id": "a", "n": 3}, {"_id": "c"}])");
  // In batches of one document each, and all four in one batch, where the
  // server writes those before the refused one and stops.
  for (const auto& [batch, skip] : std::vector<std::pair<int, bool>>{{1, false}, {1, true}, {1000, false}, {1000, true}}) {
    SCOPED_TRACE(std::string(skip ? "skip errors" : "stop on error") + ", batches of " + std::to_string(batch));
    const std::string collection = std::string(skip ? "skipped" : "stopped") + std::to_string(batch);
    json config = csv_config("mongo", collection, (dir / "dup.json").string(), {{"batchSize", batch}, {"skipErrors", skip}});
    config["format"] = "json";
    const json summary = q.ok("imports_from_json", {{"config", config}});
    EXPECT_EQ(summary["rowsImported"], skip ? 3 : 2) << summary.dump();
    ASSERT_EQ(summary["errors"].size(), 1u) << summary.dump();
    const std::string error = summary["errors"][0]["error"].get<std::string>();
    EXPECT_NE(error.find("item 3"), std::string::npos) << error;
    EXPECT_NE(error.find("E11000 duplicate key error"), std::string::npos) << error;
    EXPECT_EQ(peer.documents("shop", collection).size(), skip ? 3u : 2u);
  }
  fs::remove_all(dir);
  peer.stop();
}

// A cancel stops the import: in a transaction nothing of it stays; on a
// standalone server the batches sent before it stay, and they are the rows
// the summary counts.
TEST(MongodbImport, ACancelStopsTheImport) {
  constexpr std::size_t kRows = 400'000;
  const fs::path dir = make_temp_dir("korvanest-import-mongo-cancel");
  write_numbered_csv((dir / "big.csv").string(), kRows);
  for (const bool replica_set : {true, false}) {
    SCOPED_TRACE(replica_set ? "replica set (in a transaction)" : "standalone");
    tests::mongo_peer::MongoPeer peer(replica_set ? tests::mongo_peer::PeerOptions{"rs0"}
                                                  : tests::mongo_peer::PeerOptions{});
    peer.start();
    QueryApp q;
    q.add_connection("mongo", peer.uri() + (replica_set ? "/shop?replicaSet=rs0" : "/shop"), false, "mongodb");
    auto running = start(q, "imports_from_csv", {{"config", csv_config("mongo", "big", (dir / "big.csv").string())}});
    ASSERT_TRUE(wait_for_progress(q));
    q.ok("imports_cancel", json::object());
    const json summary = running.get();
    EXPECT_EQ(summary["wasCancelled"], true) << summary.dump();
    EXPECT_EQ(summary["success"], false) << summary.dump();
    const std::size_t written = peer.documents("shop", "big").size();
    EXPECT_LT(written, kRows);
    EXPECT_EQ(summary["rowsImported"], replica_set ? 0 : written) << summary.dump();
    if (replica_set) {
      EXPECT_EQ(written, 0u);
    }
    peer.stop();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvanest::testing::import_it
