// Export and import through the commands, between two stores.
#include <gtest/gtest.h>

#include <map>

#include "services/connections/connection_service.hpp"
#include "services/connections/tag_service.hpp"
#include "services/connections/transfer_envelope.hpp"
#include "services/connections/transfer_payload.hpp"
#include "store_fixture.hpp"

namespace korvanest::testing {
namespace {

namespace conn = services::connections;
constexpr const char* kPassword = "correct horse battery staple";

class Transfer : public StoreFixture {
 protected:
  std::map<std::string, std::string> group_ids;

  std::string group(const std::string& name, const std::string& parent = "") {
    json data = {{"name", name}, {"description", name + " team"}, {"color", "#" + name}};
    if (!parent.empty()) data["parentId"] = group_ids.at(parent);
    return group_ids[name] = ok("connections_groups_create", {{"data", data}})["id"];
  }

  // Three group levels, a root group beside them, a tag of its own, every
  // secret kind, and connections with and without tag lists.
  void fill() {
    group("Top");
    group("Mid", "Top");
    group("Low", "Mid");
    group("Other");
    const std::string custom =
        ok("connections_tags_create", {{"data", {{"label", "Custom"}, {"color", "#abcdef"}}}})["id"];
    create("Prod", full_secret_config(),
           {{"groupId", group_ids["Low"]}, {"tags", {"tag-production", custom}}, {"favorite", true},
            {"notes", "main"}, {"color", "#f00"}, {"icon", "pg"}});
    create("Top db", pg_config("top", "pw-top"), {{"groupId", group_ids["Top"]}, {"tags", json::array()}});
    create("Loose", {{"type", "redis"}, {"host", "cache"}, {"auth", {{"type", "password"}, {"password", "rd-pw"}}}});
    create("File", {{"type", "sqlite"}, {"filePath", "/tmp/x.db"}}, {{"groupId", group_ids["Other"]}});
  }

  std::string export_all(const std::string& password = kPassword) {
    return ok("connections_export", {{"password", password}, {"scope", {{"type", "all"}}}});
  }

  conn::ImportPayload payload_of(const std::string& envelope) {
    return conn::parse_import_payload(conn::open_export_envelope(envelope, kPassword));
  }
};

json import_into(TestApp& target, const std::string& envelope, const std::string& strategy,
                 const std::string& password = kPassword) {
  auto r = target.shell.invoke_wait("connections_import",
                                    {{"envelopeJson", envelope}, {"password", password}, {"strategy", strategy}});
  EXPECT_TRUE(r.ok) << r.value.dump();
  return r.value;
}

// Name -> (group path, tag labels, decrypted configuration) of a store.
std::map<std::string, std::string> describe(TestApp& app) {
  auto services = app.app->services();
  std::map<std::string, std::string> groups, tags;
  for (const auto& g : services->connection_service->list_groups()) {
    groups[g.id.str()] = g.name + (g.parent_id ? "<" + g.parent_id->str() : "");
  }
  for (const auto& t : services->tag_service->list()) tags[t.id] = t.label;
  const auto path = [&](std::string id) {
    std::string out;
    while (!id.empty()) {
      const std::string entry = groups.at(id);
      const auto cut = entry.find('<');
      out = entry.substr(0, cut) + (out.empty() ? "" : "/" + out);
      id = cut == std::string::npos ? "" : entry.substr(cut + 1);
    }
    return out;
  };
  std::map<std::string, std::string> out;
  for (const auto& c : services->connection_service->list_for_secret_use()) {
    std::string text = c.group_id ? path(c.group_id->str()) : "-";
    text += " | ";
    if (c.tags) {
      for (const auto& t : *c.tags) text += tags.count(t) ? tags[t] + "," : "?,";
    } else {
      text += "none";
    }
    text += " | " + domain::connection::serialize_connection_config(c.config);
    text += " | " + std::string(c.favorite ? "fav" : "") + c.color.value_or("") + c.notes.value_or("");
    out[c.name] = text;
  }
  return out;
}

TEST_F(Transfer, EverythingTravelsToAFreshStoreWithItsSecrets) {
  fill();
  const std::string envelope = export_all();
  expect_no_secret_in(json(envelope));
  EXPECT_EQ(envelope.substr(0, 16), "{\n  \"version\": 1");

  TestApp fresh;
  json result = import_into(fresh, envelope, "skip");
  EXPECT_EQ(result.dump(),
            R"({"connectionsImported":4,"connectionsSkipped":0,"connectionsOverwritten":0,"groupsCreated":4,)"
            R"("tagsImported":1,"warnings":[]})");
  EXPECT_EQ(describe(fresh), describe(t));
  EXPECT_EQ(fresh.app->services()->tag_service->list().size(), 6u);

  // The fresh store keeps the secrets encrypted under its own key.
  expect_no_plain_secret_in_store(store_path(fresh));
  EXPECT_EQ(sqlite3_cli(store_path(fresh), "SELECT COUNT(*) FROM connections"), "4\n");
}

TEST_F(Transfer, TheThreeStrategiesOnASecondImport) {
  fill();
  const std::string envelope = export_all();
  TestApp other;
  import_into(other, envelope, "skip");
  auto service = other.app->services()->connection_service;
  const auto before = describe(other);

  json skipped = import_into(other, envelope, "skip");
  EXPECT_EQ(skipped.dump(),
            R"({"connectionsImported":0,"connectionsSkipped":4,"connectionsOverwritten":0,"groupsCreated":0,)"
            R"("tagsImported":0,"warnings":[]})");
  EXPECT_EQ(describe(other), before);

  json both = import_into(other, envelope, "keep_both");
  EXPECT_EQ(both["connectionsImported"], 4);
  EXPECT_EQ(both["groupsCreated"], 0);
  both = import_into(other, envelope, "keep_both");
  EXPECT_EQ(both["connectionsImported"], 4);
  std::vector<std::string> names;
  for (const auto& c : service->list()) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"File", "File (1)", "File (2)", "Loose", "Loose (1)", "Loose (2)", "Prod",
                                             "Prod (1)", "Prod (2)", "Top db", "Top db (1)", "Top db (2)"}));

  // Overwrite: settings come from the file, the id and the read-only flag stay.
  std::string prod_id;
  for (const auto& c : service->list()) {
    if (c.name == "Prod") prod_id = c.id.str();
  }
  auto r = other.shell.invoke_wait("connections_patch",
                                   {{"id", prod_id}, {"data", {{"readOnly", true}, {"color", "#000"}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  json overwritten = import_into(other, envelope, "overwrite");
  EXPECT_EQ(overwritten["connectionsOverwritten"], 4);
  EXPECT_EQ(overwritten["connectionsImported"], 0);
  const auto prod = service->get_for_secret_use(prod_id);
  ASSERT_TRUE(prod.has_value());
  EXPECT_TRUE(prod->read_only);
  EXPECT_EQ(prod->color, "#f00");
  EXPECT_EQ(prod->config.auth->password, "pw-pass-2a7");
  EXPECT_EQ(service->list().size(), 12u);
  expect_no_plain_secret_in_store(store_path(other));
}

TEST_F(Transfer, ScopesSelectSubtreesAndAncestors) {
  fill();
  const auto group_scope =
      payload_of(ok("connections_export", {{"password", kPassword}, {"scope", {{"type", "group"}, {"groupId", group_ids["Mid"]}}}}));
  std::vector<std::string> names;
  for (const auto& g : group_scope.groups) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Mid", "Low"}));
  EXPECT_EQ(group_scope.groups[0].parent_id, group_ids["Top"]);
  ASSERT_EQ(group_scope.connections.size(), 1u);
  EXPECT_EQ(group_scope.connections[0]["name"], "Prod");
  EXPECT_EQ(group_scope.connections[0]["config"]["auth"]["password"], "pw-pass-2a7");
  EXPECT_EQ(group_scope.tags.size(), 2u);

  std::string prod_id;
  for (const auto& c : ok("connections_list")) {
    if (c["name"] == "Prod") prod_id = c["id"];
  }
  const auto one = payload_of(
      ok("connections_export", {{"password", kPassword}, {"scope", {{"type", "connection"}, {"connectionId", prod_id}}}}));
  names.clear();
  for (const auto& g : one.groups) names.push_back(g.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Low", "Mid", "Top"}));
  EXPECT_EQ(one.connections.size(), 1u);
}

TEST_F(Transfer, ExportRefusals) {
  fill();
  struct Case {
    json args;
    const char* code;  // "" for the shell's argument text
    const char* message;
  };
  const std::vector<Case> cases = {
      {{{"password", ""}, {"scope", {{"type", "all"}}}}, "VALID_002", "Export password cannot be empty"},
      {{{"password", "p"}, {"scope", {{"type", "connection"}, {"connectionId", "ghost"}}}}, "RES_001",
       "Connection with id 'ghost' does not exist"},
      {{{"password", "p"}, {"scope", {{"type", "group"}, {"groupId", "ghost"}}}}, "RES_001",
       "Group with id 'ghost' does not exist"},
      {{{"password", "p"}, {"scope", {{"type", "some"}}}}, "",
       "invalid args `scope` for command `connections_export`: unknown variant `some`, expected one of `all`, "
       "`group`, `connection`"},
      {{{"password", "p"}, {"scope", {{"type", "group"}}}}, "",
       "invalid args `scope` for command `connections_export`: missing field `groupId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json error = fails("connections_export", c.args);
    EXPECT_EQ(code_of(error), c.code);
    EXPECT_EQ(message_of(error), c.message);
  }
}

std::string tamper(const std::string& envelope, const std::string& key, std::size_t index) {
  json e = json::parse(envelope);
  json* field = key == "salt" || key == "iv" ? &e["encryption"][key] : &e[key];
  std::string text = *field;
  text[index] = text[index] == 'A' ? 'B' : 'A';
  *field = text;
  return e.dump(2);
}

TEST_F(Transfer, TamperedOrForeignFilesAreRefusedAndWriteNothing) {
  fill();
  const std::string envelope = export_all();
  json newer = json::parse(envelope);
  newer["version"] = 2;
  struct Case {
    const char* what;
    std::string envelope;
    std::string password;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"wrong password", envelope, "wrong", "ENC_002", "wrong password or corrupted data"},
      {"data changed", tamper(envelope, "data", 5), kPassword, "ENC_002", "wrong password or corrupted data"},
      {"salt changed", tamper(envelope, "salt", 0), kPassword, "ENC_002", "wrong password or corrupted data"},
      {"iv changed", tamper(envelope, "iv", 3), kPassword, "ENC_002", "wrong password or corrupted data"},
      {"newer version", newer.dump(2), kPassword, "ENC_005", "export file is from a newer version"},
      {"not an envelope", "{\"hello\": 1}", kPassword, "ENC_005", "malformed export file"},
  };
  TestApp other;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = other.shell.invoke_wait("connections_import",
                                     {{"envelopeJson", c.envelope}, {"password", c.password}, {"strategy", "skip"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(code_of(r.value), c.code);
    EXPECT_EQ(message_of(r.value), c.message);
  }
  auto services = other.app->services();
  EXPECT_EQ(services->connection_service->list().size(), 0u);
  EXPECT_EQ(services->connection_service->list_groups().size(), 0u);
  EXPECT_EQ(services->tag_service->list().size(), 5u);
  auto r = other.shell.invoke_wait("connections_import",
                                   {{"envelopeJson", envelope}, {"password", kPassword}, {"strategy", "merge"}});
  EXPECT_EQ(r.value, "invalid args `strategy` for command `connections_import`: unknown variant `merge`, expected one "
                     "of `skip`, `overwrite`, `keep_both`");
}

TEST_F(Transfer, ImportWarningsAndMatching) {
  // A local tag "production" and a local root group "Team" meet a file that
  // names them differently cased or placed.
  json team = ok("connections_groups_create", {{"data", {{"name", "Team"}}}});
  ok("connections_groups_create", {{"data", {{"name", "team"}}}});
  const std::string payload = R"({"tags":[{"id":"f-prod","label":"PRODUCTION","color":"#1"}],)"
                              R"("groups":[{"id":"f-child","name":"Child","parentId":"f-team","order":3},)"
                              R"({"id":"f-team","name":"Team","order":0},{"id":"f-bad","name":"  ","order":0}],)"
                              R"("connections":[{"name":"no config","type":"postgresql"},)"
                              R"({"name":"a","type":"postgresql","config":{"type":"postgresql","host":"h"},)"
                              R"("groupId":"f-child","tags":["f-prod","f-unknown"]},)"
                              R"({"name":"a","type":"postgresql","config":{"type":"postgresql","host":"h"}},)"
                              R"({"name":"b","type":"postgresql","config":{"type":"postgresql"},"groupId":"f-bad"},)"
                              R"({"name":"c","type":"nosuchdb","config":{"type":"postgresql","host":"h"}}]})";
  const std::string envelope = conn::write_export_envelope(conn::encrypt_export_payload(payload, kPassword));
  json result = ok("connections_import", {{"envelopeJson", envelope}, {"password", kPassword}, {"strategy", "keep_both"}});
  EXPECT_EQ(result["connectionsImported"], 2);
  EXPECT_EQ(result["connectionsSkipped"], 3);
  EXPECT_EQ(result["groupsCreated"], 1);
  EXPECT_EQ(result["tagsImported"], 0);
  EXPECT_EQ(result["warnings"], json::array({"Failed to create group \"  \": Group name cannot be empty",
                                              "Skipped invalid connection (missing required fields)",
                                              "Failed to import \"b\": Host is required",
                                              "Skipped invalid connection (missing required fields)"}));
  std::map<std::string, json> by_name;
  for (const auto& c : ok("connections_list")) by_name[c["name"]] = c;
  ASSERT_EQ(by_name.size(), 2u);
  const json& a = by_name["a"];
  EXPECT_EQ(a["tags"], json::array({"tag-production"}));
  json child = ok("connections_groups_get", {{"id", a["groupId"]}});
  EXPECT_EQ(child["name"], "Child");
  EXPECT_EQ(child["parentId"], team["id"]);
  EXPECT_EQ(child["order"], 3);
  EXPECT_FALSE(by_name["a (1)"].contains("groupId"));
}

}  // namespace
}  // namespace korvanest::testing
