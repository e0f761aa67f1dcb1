// The statements the front end's document adapter builds (its test writes them
// to the fixture) parse, and name the collection and values they were built from.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "providers/database/mongodb/command/mongo_command.hpp"
#include "support/app_error.hpp"

namespace mongo = korvanest::providers::database::mongodb;
namespace cmd = mongo::cmd;
using json = nlohmann::ordered_json;

namespace {

std::optional<std::string> collection_of(const mongo::MongoCommand& c) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cmd::CreateCollection>) {
          return v.name;
        } else if constexpr (requires { v.collection; }) {
          return v.collection;
        } else {
          return std::nullopt;
        }
      },
      c);
}

// The document the entry's "expect" describes: a filter, an inserted document or an update.
std::optional<std::string> checked_document(const mongo::MongoCommand& c) {
  if (const auto* v = std::get_if<cmd::Find>(&c)) return v->filter.relaxed_json();
  if (const auto* v = std::get_if<cmd::Count>(&c)) return v->filter.relaxed_json();
  if (const auto* v = std::get_if<cmd::Delete>(&c)) return v->filter.relaxed_json();
  if (const auto* v = std::get_if<cmd::Update>(&c)) return v->update.relaxed_json();
  if (const auto* v = std::get_if<cmd::Insert>(&c)) return v->documents.at(0).relaxed_json();
  return std::nullopt;
}

TEST(AdapterTexts, EveryBuiltTextParsesBackToItsCollectionAndValues) {
  std::ifstream in(KORVANEST_ADAPTER_STATEMENTS);
  ASSERT_TRUE(in) << KORVANEST_ADAPTER_STATEMENTS;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const json entries = json::parse(buffer.str());
  ASSERT_FALSE(entries.empty());
  for (const json& entry : entries) {
    const std::string text = entry["text"];
    SCOPED_TRACE(entry["what"].get<std::string>() + ": " + text);
    try {
      const mongo::MongoCommand command = mongo::parse_mongo_command(text);
      if (entry["collection"].is_string()) {
        EXPECT_EQ(collection_of(command), entry["collection"].get<std::string>());
      }
      if (entry.contains("expect")) {
        const auto document = checked_document(command);
        ASSERT_TRUE(document);
        EXPECT_EQ(json::parse(*document), entry["expect"]);
      }
    } catch (const korvanest::AppError& e) {
      ADD_FAILURE() << e.message();
    }
  }
}

}  // namespace
