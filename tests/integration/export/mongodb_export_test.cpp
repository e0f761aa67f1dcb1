// MongoDB against the in-process stand-in server: a collection whose
// documents hold different keys exports every key to CSV, JSON and XLSX,
// also keys that first appear in a later page of rows; a document without a
// key gives an empty cell (CSV, XLSX) or null (JSON).
#include <gtest/gtest.h>

#include "export_test_support.hpp"
#include "mongo_peer.hpp"

namespace korvanest::testing::export_it {
namespace {

namespace fs = std::filesystem;
namespace peerns = korvanest::tests::mongo_peer;

class MongoExport : public ::testing::Test {
 protected:
  peerns::MongoPeer peer;
  fs::path dir = make_temp_dir("korvanest-export-mongo");
  std::unique_ptr<QueryApp> q;

  void SetUp() override {
    peer.start();
    // More documents than one page holds: "last" is in the last one only.
    std::vector<peerns::Doc> docs;
    docs.push_back(peerns::Doc::from_json(R"({"_id": 0, "first": "f", "n": 1})"));
    for (int i = 1; i < 1200; ++i) docs.push_back(peerns::Doc::from_json(R"({"_id": )" + std::to_string(i) + "}"));
    docs.push_back(peerns::Doc::from_json(R"({"_id": 1200, "last": "l,q", "n": 2})"));
    peer.insert("shop", "people", docs);
    q = std::make_unique<QueryApp>();
    q->add_connection("mongo", peer.uri() + "/shop", false, "mongodb");
  }
  void TearDown() override {
    q.reset();  // the program before the peer
    peer.stop();
    fs::remove_all(dir);
  }
  std::string exported(const std::string& format, const std::string& name) {
    const std::string file = (dir / name).string();
    q->ok("exports_table", {{"connectionId", "mongo"}, {"databaseName", "shop"}, {"table", "people"},
                            {"format", format}, {"options", {{"filePath", file}}}});
    return file;
  }
};

TEST_F(MongoExport, EveryKeyOfEveryDocumentIsAColumn) {
  const std::string csv = exported("csv", "p.csv");
  const std::string json_file = exported("json", "p.json");
  const std::string xlsx = exported("excel", "p.xlsx");
  const std::string check = R"PY(
import csv, json, sys
import openpyxl
rows = list(csv.reader(open(sys.argv[1], newline="", encoding="utf-8")))
head = rows[0]
print(sorted(head), len(rows) - 1)
by = {r[head.index("_id")]: dict(zip(head, r)) for r in rows[1:]}
print(by["0"]["first"], by["0"]["last"] == "", by["1200"]["last"], by["1200"]["n"], by["7"]["n"] == "")
docs = json.load(open(sys.argv[2], encoding="utf-8"))
print(len(docs), docs[0].get("first"), docs[-1].get("last"), docs[0].get("last", "absent"), docs[-1].get("first", "absent"))
sheet = list(openpyxl.load_workbook(sys.argv[3], read_only=True).worksheets[0].iter_rows(values_only=True))
print(sorted(sheet[0]) == sorted(head), len(sheet) - 1, [v for v in sheet[-1] if v is not None])
)PY";
  write_file(dir / "check.py", check);
  const std::string out = sh("/usr/bin/python3 " + shell_quote((dir / "check.py").string()) + " " + shell_quote(csv) +
                             " " + shell_quote(json_file) + " " + shell_quote(xlsx));
  EXPECT_EQ(out,
            "['_id', 'first', 'last', 'n'] 1201\n"
            "f True l,q 2 True\n"
            "1201 f l,q None None\n"
            "True 1201 [1200, 'l,q', 2]\n")
      << read_file(csv).substr(0, 200);
}

}  // namespace
}  // namespace korvanest::testing::export_it
