// The pure parts of a chat turn (prompt, title, history replay), the stream
// registry, the stored conversations and the schema context.
#include <gtest/gtest.h>

#include "repositories/assistant/conversations.hpp"
#include "services/assistant/chat_messages.hpp"
#include "services/assistant/prompt_texts.hpp"
#include "services/assistant/stream_registry.hpp"
#include "support/utf8.hpp"
#include "../store/store_test_support.hpp"

namespace korvanest {
namespace {

namespace ai = domain::ai;
namespace as = services::assistant;
namespace repo = repositories::assistant;
namespace store = repositories::store;
using domain::DatabaseType;

// --- system prompt

TEST(SystemPrompt, FixedTextsHaveTheirExactLengths) {
  namespace t = as::prompt_text;
  // Sizes count bytes, so any edit to a text, even of its white space, fails here until the number
  // is changed along with it.
  EXPECT_EQ(t::kDefaultPrompt.size(), 287u);
  EXPECT_EQ(t::kRedisGuidance.size(), 406u);
  EXPECT_EQ(t::kMongoGuidance.size(), 2268u);
  EXPECT_EQ(t::kExample.size(), 399u);
  EXPECT_EQ(t::kConstraints.size(), 1075u);
  EXPECT_EQ(t::kStyle.size(), 240u);
}

TEST(SystemPrompt, ComposesByModeAndDatabaseType) {
  namespace t = as::prompt_text;
  as::ChatRequest r;
  // The two flags of a column are nullable and primary key, in that order. "id" with false, true
  // therefore prints as NOT NULL PK, and "note" with true, false as NULL.
  r.context = as::SchemaContext{"shop", {{"users", {{"id", "uuid", false, true}, {"note", "text", true, false}}}}};
  // The false argument selects the plain mode, in which the prompt is the default text followed by
  // the schema. The whole string is compared, so the blank lines between the parts count too.
  EXPECT_EQ(as::compose_system_prompt(r, false, std::nullopt),
            std::string(t::kDefaultPrompt) +
                "\n\n## Database Schema\n\nDatabase: shop\n\n### users\n- id uuid NOT NULL PK\n- note text NULL\n");

  // The ending that all prompts of the other mode share. It starts with a line break of its own,
  // so it can directly follow either the workflow text or a guidance block.
  const std::string tail = "\n" + std::string(t::kExample) + "\n" + std::string(t::kConstraints) + "\n" +
                           std::string(t::kStyle);
  const std::string redis = as::compose_system_prompt(r, true, DatabaseType::Redis);
  EXPECT_NE(redis.find("browsing a Redis database"), std::string::npos);
  // The guidance for the database family sits between the workflow and the shared ending, set off
  // by line breaks.
  EXPECT_NE(redis.find(std::string(t::kWorkflow) + "\n" + std::string(t::kRedisGuidance) + "\n" + tail),
            std::string::npos);
  EXPECT_EQ(redis.find("## Database Schema"), std::string::npos);  // the context is a plain-mode thing
  EXPECT_TRUE(redis.ends_with("approximate."));

  struct Case {
    DatabaseType type;
    const char* label;
  };
  // Related databases share a label: CockroachDB is presented as PostgreSQL and MariaDB as MySQL.
  // Oracle shows the fallback word "connected" for a type without a label of its own.
  for (const Case& c : {Case{DatabaseType::Cockroachdb, "PostgreSQL"}, Case{DatabaseType::Mariadb, "MySQL"},
                        Case{DatabaseType::Sqlite, "SQLite"}, Case{DatabaseType::Mssql, "SQL Server"},
                        Case{DatabaseType::Oracle, "connected"}}) {
    const std::string p = as::compose_system_prompt(r, true, c.type);
    EXPECT_NE(p.find(std::string("browsing a ") + c.label + " database"), std::string::npos) << c.label;
    // The workflow text is followed at once by the shared ending, so a guidance block added for
    // one of these types would break the match.
    EXPECT_TRUE(p.ends_with(std::string(t::kWorkflow) + tail)) << c.label;  // no family guidance
  }

  r.system_prompt = " \n\t ";
  // A prompt of nothing but white space counts as none. The request on the right has no schema
  // context either, so the equality also shows that the context has no influence in this mode.
  EXPECT_EQ(as::compose_system_prompt(r, true, DatabaseType::Sqlite),
            as::compose_system_prompt(as::ChatRequest{}, true, DatabaseType::Sqlite));
  r.system_prompt = "  Answer in French.";
  // The user's text goes last, after a blank line, and keeps its leading spaces; white space is
  // examined only to decide whether there is any text.
  EXPECT_TRUE(as::compose_system_prompt(r, true, DatabaseType::Sqlite).ends_with("approximate.\n\n  Answer in French."));
}

// --- title

TEST(ConversationTitle, TrimsAndCutsOnACharacterBoundaryWithinFiftyBytes) {
  struct Case {
    std::string message, title;
  };
  // The limit of 50 applies to the text before the dots, so a shortened title can be 53 bytes
  // long. A message of exactly 50 bytes is kept whole.
  const std::string fifty(50, 'a');
  const Case cases[] = {
      {"  hello \n", "hello"},
      {fifty, fifty},  // exactly 50 bytes: no "..."
      {fifty + "b", fifty + "..."},
      {"\xe3\x80\x80 wide space \xc2\xa0", "wide space"},
      // 49 ASCII bytes then "é" (2 bytes) would split at byte 50: the whole character goes.
      {std::string(49, 'a') + "\xc3\xa9" + "zz", std::string(49, 'a') + "..."},
      {std::string(48, 'a') + "\xe2\x82\xac" + "z", std::string(48, 'a') + "..."},
      {std::string(17, 'x') + std::string(11, '\0') + "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
                                                      "\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
       std::string(17, 'x') + std::string(11, '\0') + "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
                                                      "\xf0\x9f\x98\x80..."},
  };
  // In the last case 17 letters and 11 zero bytes make 28, and five characters of 4 bytes bring
  // that to 48. The sixth would end at 52, so it is dropped. The zero bytes also show that the
  // text is handled by its length and not cut at the first zero. The wide space and the no-break
  // space in an earlier case are trimmed like ASCII blanks.
  for (const auto& c : cases) {
    const std::string title = as::derive_conversation_title(c.message);
    EXPECT_EQ(title, c.title);
    // Cutting inside a character would leave a broken byte sequence, so validity is checked apart
    // from the expected text.
    EXPECT_TRUE(is_valid_utf8(title));
  }
}

// --- history replay

ai::ToolUse use(const char* id) { return {id, "list_tables", json::object()}; }
// A successful result for the tool call with the same id; the pairing of calls and results goes by
// this id alone.
ai::ToolResult result(const char* id) { return {id, ai::ToolResultContent::of_text("[]"), false}; }

TEST(HistoryReplay, StoredToolLoopReplaysAsAlternatingMessagesAndOrphansGetAnErrorResult) {
  const auto now = now_utc();
  // The assistant turn is stored as one message although it spans two rounds with the model: A
  // with call t1 and its result, then B with call t2, which was never answered.
  std::vector<repo::AssistantMessage> stored{
      {"u1", "c", repo::MessageRole::User, "hi", std::nullopt, now},
      {"a1", "c", repo::MessageRole::Assistant, "A\n\nB",
       std::vector<ai::ContentBlock>{ai::TextBlock{"A"}, use("t1"), result("t1"), ai::TextBlock{"B"}, use("t2")}, now},
  };
  const auto repaired = as::repair_orphan_tool_uses(stored);
  // The repair adds one message after the assistant turn and leaves the stored ones in place. Its
  // id is built from the id of the message it completes.
  ASSERT_EQ(repaired.size(), 3u);
  EXPECT_EQ(repaired[2].id, "synth-orphan-a1");
  EXPECT_EQ(repaired[2].role, repo::MessageRole::User);
  ASSERT_TRUE(repaired[2].blocks);
  ASSERT_EQ(repaired[2].blocks->size(), 1u);  // only t2 is without a result
  // The added block is marked as an error and names the tool, so the model learns that the call
  // was cut off and does not take it for an empty answer.
  const auto& synthetic = std::get<ai::ToolResult>(repaired[2].blocks->front());
  EXPECT_EQ(synthetic.tool_use_id, "t2");
  EXPECT_TRUE(synthetic.is_error);
  EXPECT_TRUE(synthetic.content.text.starts_with("Previous tool call 'list_tables' was interrupted"));

  // One stored turn unfolds into several messages: "hi" from the user, A with t1, the result of t1
  // as a user message, B with t2, and the added result of t2. The roles have to alternate, so
  // results can't stay inside the assistant message.
  const auto sent = as::history_to_chat_messages(repaired);
  std::vector<std::string> roles;
  for (const auto& m : sent) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant", "user"}));
  EXPECT_EQ(sent[1].content, "A");
  EXPECT_EQ(sent[3].content, "B");
  // A plain text message is sent without blocks, and its content carries the text.
  EXPECT_FALSE(sent[0].blocks);

  // Nothing to repair: the list is unchanged.
  stored[1].blocks->pop_back();
  // Dropping the last block removes t2, and t1 already has its result, so no call is left open.
  EXPECT_EQ(as::repair_orphan_tool_uses(stored).size(), 2u);
}

// --- stream registry

TEST(StreamRegistry, AnOlderTurnUnderAReusedIdNeverRemovesTheNewerTurnsEntry) {
  auto registry = std::make_shared<as::StreamRegistry>();
  // Cancelling an id that is not registered reports false and does not throw.
  EXPECT_FALSE(registry->cancel("s"));
  // Registering returns a handle whose release removes the entry. When an id is reused, the second
  // registration takes over the entry while the first handle is still alive.
  auto older = registry->register_stream("s");
  auto newer = registry->register_stream("s");
  // Releasing the older handle has to notice that the entry is no longer its own. If it removed by
  // id alone, the newer turn would vanish from the registry and could not be cancelled.
  older.reset();  // the older turn ends first
  ASSERT_TRUE(registry->contains("s"));
  EXPECT_TRUE(registry->cancel("s"));
  EXPECT_TRUE(newer->token().fired());
  // The handle that owns the entry does remove it, so the id is unknown again and a later cancel
  // reports false.
  newer.reset();
  EXPECT_FALSE(registry->contains("s"));
  EXPECT_FALSE(registry->cancel("s"));
}

// --- stored conversations

struct Conversations : ::testing::Test {
  // Must be declared before the storage: members are destroyed in reverse order, so the database
  // is closed before its directory goes away.
  testing::TempDir dir;
  store::Storage storage = testing::open_migrated(dir.file("store.db"));
  // Inserts inside a transaction and uses the id for a second text field as well, since the tests
  // tell conversations apart by id only.
  void add(const char* id, std::optional<std::string> connection, std::optional<std::string> database) {
    const auto now = now_utc();
    storage.with_transaction([&](store::Database& db) {
      repo::insert_conversation(db, {id, ai::ProviderType::Ollama, "m", id, connection, database, now, now});
    });
  }
  // Sorts the ids, so these checks say which conversations are listed but nothing about their
  // order.
  std::vector<std::string> ids(std::optional<std::string> connection, std::optional<std::string> database) {
    std::vector<std::string> out;
    for (const auto& c : repo::list_conversations(storage, connection, database)) out.push_back(c.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Conversations, ListingIsScopedByConnectionThenDatabase) {
  add("a-d1", "a", "d1");
  add("a-d2", "a", "d2");
  add("a-any", "a", std::nullopt);
  add("b-d1", "b", "d1");
  add("free", std::nullopt, "d2");
  using V = std::vector<std::string>;
  // Without a connection the database is ignored, so "d1" still lists all five conversations,
  // including those of "d2".
  EXPECT_EQ(ids(std::nullopt, "d1"), (V{"a-any", "a-d1", "a-d2", "b-d1", "free"}));
  // A connection also brings in conversations that have no connection, so "free" appears while
  // "b-d1" does not.
  EXPECT_EQ(ids("a", std::nullopt), (V{"a-any", "a-d1", "a-d2", "free"}));
  // With both given, a conversation without a database still matches, as "a-any" does. "free"
  // drops out, since it belongs to "d2".
  EXPECT_EQ(ids("a", "d1"), (V{"a-any", "a-d1"}));
  const json j = repo::conversation_to_json(repo::list_conversations(storage, "b", "d1").front());
  EXPECT_EQ(j["provider_type"], "ollama");
  EXPECT_TRUE(j["created_at"].get<std::string>().ends_with("Z"));
  const json free = repo::conversation_to_json(*repo::get_conversation(storage, "free"));
  // An absent connection leaves the key out instead of writing null.
  EXPECT_FALSE(free.contains("connection_id"));
  EXPECT_FALSE(repo::get_conversation(storage, "none"));
}

TEST_F(Conversations, MessagesKeepTheirBlocksAndBadRowsFailTheList) {
  add("c", std::nullopt, std::nullopt);
  const auto now = now_utc();
  // The three messages are a second apart, so their order by time is unambiguous. They cover the
  // three states of the blocks: none, an empty list, and one entry with JSON content.
  storage.with_transaction([&](store::Database& db) {
    repo::insert_message(db, {"m1", "c", repo::MessageRole::User, "multi\nline 'quoted'", std::nullopt, now});
    repo::insert_message(db, {"m2", "c", repo::MessageRole::Assistant, "", std::vector<ai::ContentBlock>{},
                              now + std::chrono::seconds(1)});
    repo::insert_message(db, {"m3", "c", repo::MessageRole::Assistant, "x",
                              std::vector<ai::ContentBlock>{ai::ToolResult{
                                  "t", ai::ToolResultContent::of_json({{"rows", 3}}), false}},
                              now + std::chrono::seconds(2)});
  });
  const auto list = repo::list_messages_by_conversation(storage, "c");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].content, "multi\nline 'quoted'");
  EXPECT_FALSE(repo::message_to_json(list[0]).contains("blocks"));
  // An empty list must survive storage as [] and not merge with the missing list of the first
  // message, whose key is left out.
  EXPECT_EQ(repo::message_to_json(list[1])["blocks"], json::array());
  EXPECT_EQ(repo::message_to_json(list[2])["blocks"][0]["tool_result"]["content"]["json"], (json{{"rows", 3}}));
  EXPECT_TRUE(repo::list_messages_by_conversation(storage, "nothing").empty());

  struct Case {
    const char* sql;
    const char* message;
  };
  // Each statement damages one row in its own way: a role the reader does not know, and blocks
  // that are well-formed JSON but do not read as a tool result. One bad row fails the whole list
  // instead of being skipped.
  const Case cases[] = {
      {"UPDATE ai_messages SET role = 'tool' WHERE id = 'm1'", "Unknown role: tool"},
      {"UPDATE ai_messages SET content_blocks = "
       "'[{\"kind\":\"tool_result\",\"tool_result\":{\"tool_use_id\":\"t\",\"content\":{\"kind\":\"text\",\"text\":\"\"}}}]'"
       " WHERE id = 'm3'",
       "Failed to parse content_blocks JSON: "},
  };
  for (const auto& c : cases) {
    // The savepoint lets each case damage the data and then undo it, so the second case does not
    // fail on the bad role left by the first.
    testing::exec(storage, "SAVEPOINT s; " + std::string(c.sql));
    try {
      repo::list_messages_by_conversation(storage, "c");
      ADD_FAILURE() << c.sql;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "RES_007");
      // Only the start is compared, because the second message goes on with details of the parse
      // error.
      EXPECT_TRUE(e.message().starts_with(c.message)) << e.message();
    }
    // ROLLBACK TO undoes the change but leaves the savepoint open; RELEASE closes it, so the same
    // name can be used again in the next round.
    testing::exec(storage, "ROLLBACK TO s; RELEASE s");
  }

  // Deleting an unknown id is not an error.
  repo::delete_conversation(storage, "missing");
  repo::delete_conversation(storage, "c");
  // Only the conversation was deleted, so the empty table shows that its messages go with it.
  EXPECT_EQ(testing::count_rows(storage, "ai_messages"), 0);
}

// --- schema context

TEST(SchemaContext, WalksTheSchemaTablesAndReadsTheRequestForm) {
  domain::DatabaseSchema schema;
  schema.database_name = "Shop";
  // The second column leaves its primary key flag unset; the context has no such third state and
  // reads it as false.
  domain::SchemaTable users{"users", "public", false, {{"id", "uuid", false, true}, {"name", "text", true, std::nullopt}}};
  domain::SchemaTable view{"active_users", "public", true, {}};
  schema.tables = {users, view};
  // This entry is a decoy: only schema.tables is walked, so a view has to be listed there to
  // appear. "active_users" is, and it accounts for the second table below.
  schema.views = std::vector<domain::SchemaTable>{domain::SchemaTable{"only_in_views", "public", true, {}}};

  // An empty list of names means every table, not none. The database name comes from the argument
  // "shop" and not from the schema's own "Shop".
  const auto all = as::schema_context_from_schema(schema, "shop", {});
  EXPECT_EQ(all.database, "shop");
  ASSERT_EQ(all.tables.size(), 2u);
  EXPECT_EQ(all.tables[0].columns[1], (as::ColumnContext{"name", "text", true, false}));
  // Names are matched with their exact case, and a repeated one counts once. "Users" matches
  // nothing and is dropped without an error, which leaves a single table.
  EXPECT_EQ(as::schema_context_from_schema(schema, "shop", {"users", "Users", "users"}).tables.size(), 1u);
  EXPECT_TRUE(as::schema_context_from_schema(schema, "shop", {"USERS"}).tables.empty());

  const json j = as::schema_context_to_json(all);
  EXPECT_EQ(as::schema_context_from_json(j), all);
  // The array form is positional at both levels: database then tables, and within a table its name
  // then its columns.
  EXPECT_EQ(as::schema_context_from_json(json::array({"d", json::array({json::array({"t", json::array()})})})),
            (as::SchemaContext{"d", {{"t", {}}}}));
  // The table list is required even if it would be empty, and the error names the missing key.
  // This reader throws std::invalid_argument, so callers have to catch that type.
  try {
    as::schema_context_from_json({{"database", "d"}});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "missing field `tables`");
  }
  // A null context is taken as no context and is not handed to the context reader, which would
  // refuse it.
  const json request{{"stream_id", "s"}, {"provider_type", "openai"}, {"model", "m"}, {"message", "hi"},
                     {"context", nullptr}};
  EXPECT_FALSE(as::chat_request_from_json(request).context);
}

}  // namespace
}  // namespace korvanest
