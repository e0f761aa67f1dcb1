/*
 * Follows what a statement can set off, round by round. The names found in its text go into one
 * catalogue question, the answer brings further SQL text (function bodies on PostgreSQL, view
 * definitions on MySQL and MariaDB), and the names in that text feed the next question until none
 * are left. Each walk ends at its first refusal and reports a failed catalogue question as
 * Unchecked, not as Reads. The texts met on the way are kept, because the assistant's
 * secret-column check goes over them after the last round.
 */
#include "services/database/read_rule.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "sql/called_functions.hpp"
#include "sql/function_rules.hpp"
#include "sql/secret_columns.hpp"
#include "sql/sql_classifier.hpp"
#include "sql/statement_reach.hpp"

namespace korvanest::services::database {
namespace {

namespace sql = korvanest::sql;
using domain::ports::ParserDialect;
using Kind = ReachVerdict::Kind;

// Rounds of bodies followed (a SQL function calling a SQL function ...);
// deeper nesting refuses.
constexpr int kMaxRounds = 5;

// Read once per judgement, before any catalogue question, so a change does not affect a judgement
// already past that point.
std::atomic<bool> g_rule_enabled{true};

ReachVerdict refused(std::string reason) { return {Kind::Refused, std::move(reason)}; }
ReachVerdict unchecked(std::string reason) { return {Kind::Unchecked, std::move(reason)}; }

// A string cell gives its bare text without JSON quotes, null gives an empty string, and other
// values give their JSON form, so the number 12 becomes the text 12.
std::string cell_text(const domain::json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return {};
  return cell.dump();
}

// The answer of one question, or the server's refusal as text.
Task<std::pair<std::vector<domain::ResultRow>, std::optional<std::string>>> ask_once(const CatalogueAsk& ask,
                                                                                    CatalogueQuestion question) {
  // A failure leaves the rows empty and fills the second member, so callers must test that member
  // first: empty rows alone would look like a catalogue that found nothing.
  std::pair<std::vector<domain::ResultRow>, std::optional<std::string>> out;
  try {
    out.first = co_await ask(std::move(question));
  } catch (const AppError& e) {
    out.second = e.message();
  } catch (const std::exception& e) {
    out.second = e.what();
  }
  co_return out;
}

// The assistant's caution by name, on a text's calls.
std::optional<std::string> named_refusal(const sql::ReachSeeds& seeds, ParserDialect dialect) {
  // The lower-cased copy is for the lookups only; the message shows the name as the seeds hold it.
  for (const auto& name : seeds.functions) {
    const std::string lower = sql::ascii_lower_name(name);
    if (dialect == ParserDialect::Postgresql && sql::runs_text_or_leaves_the_server(lower)) {
      return "function '" + name + "' runs a query given as text, reads server files or reaches another server";
    }
    if (sql::is_blocked_function(dialect, lower)) {
      return "function '" + name + "' is blocked: a side effect or a risk of tying up the server";
    }
  }
  // PostgreSQL lets a function of one row argument be written like a column, f(t) as t.f, so a
  // field name can be a call and gets the same test.
  for (const auto& field : seeds.fields) {
    if (sql::runs_text_or_leaves_the_server(sql::ascii_lower_name(field))) {
      return "function '" + field + "' runs a query given as text, reads server files or reaches another server";
    }
  }
  return std::nullopt;
}

// One piece of SQL met by a walk. Its kind is passed to the secret-column check and also chooses
// the opening words of the refusal.
struct Text {
  std::string body;
  sql::SecretText kind;
};

// Texts are tried in the order they were met. The statement was put in first, so a secret column
// it shows itself is reported before one in a view or function body.
std::optional<std::string> secret_refusal(const std::vector<Text>& texts, ParserDialect dialect,
                                          const std::set<std::string>& secret_relations) {
  for (const auto& t : texts) {
    if (auto why = sql::secret_column_refusal(t.body, dialect, t.kind, secret_relations)) {
      const char* where = t.kind == sql::SecretText::Statement        ? "the statement shows "
                          : t.kind == sql::SecretText::ViewDefinition ? "a view it reads shows "
                                                                      : "a function it calls reads ";
      return std::string(where) + *why + ", where its values would not be masked";
    }
  }
  return std::nullopt;
}

// Round 0 asks about the names in the statement, round 1 about those in the function bodies round
// 0 brought back, and so on. A statement without seeds asks nothing and goes straight to the last
// check.
Task<ReachVerdict> judge_postgres(std::string statement, const CatalogueAsk& ask, ReachOptions options) {
  constexpr auto dialect = ParserDialect::Postgresql;
  sql::ReachSeeds seeds = sql::reach_seeds(statement, dialect);
  // Done before the catalogue is asked, so a name refused here costs no round trip.
  if (options.assistant) {
    if (auto why = named_refusal(seeds, dialect)) co_return refused(std::move(*why));
  }
  std::vector<Text> texts{{statement, sql::SecretText::Statement}};
  std::set<std::string> seen_bodies;
  std::set<std::string> secret_relations;
  for (int round = 0; !seeds.empty(); ++round) {
    // With a limit of 5, rounds 0 to 4 ask their question; names still left when round 5 begins
    // refuse the statement.
    if (round == kMaxRounds) co_return refused("its functions' bodies nest too deeply to be followed");
    auto [rows, failure] = co_await ask_once(ask, sql::pg_reach_question(seeds));
    if (failure) co_return unchecked("the catalogue could not be read: " + *failure);
    // Equality counts too: an answer of exactly 5000 rows may have been cut there.
    if (rows.size() >= kReachRowCap) co_return refused("it reaches more objects of the catalogue than are checked");
    const auto reach = sql::read_pg_reach(rows);
    if (!reach) co_return unchecked("the catalogue's answer could not be read");
    auto judged = sql::judge_pg_reach(*reach, options.assistant);
    if (judged.refusal) co_return refused(std::move(*judged.refusal));
    // Collected over the rounds, since the secret check runs after the loop and a relation found
    // late may matter to a text found early.
    secret_relations.insert(judged.secret_relations.begin(), judged.secret_relations.end());
    // View definitions are kept for the secret check only; unlike in judge_mysql, their names do
    // not feed the next round.
    for (auto& view : judged.views) texts.push_back({std::move(view), sql::SecretText::ViewDefinition});
    sql::ReachSeeds next;
    for (auto& body : judged.bodies) {
      // Stops recursion from using up the rounds. If f calls g and g calls f, round 0 brings f's
      // body, round 1 g's, and round 2 f's again, which is skipped, so no names are left and the
      // loop ends.
      if (!seen_bodies.insert(body).second) continue;
      const auto body_seeds = sql::reach_seeds(body, dialect);
      if (options.assistant) {
        if (auto why = named_refusal(body_seeds, dialect)) co_return refused(*why + ", in the body of a SQL function");
      }
      next.merge(body_seeds);
      // Moved only now, because the seeds above had to be read from the body first.
      texts.push_back({std::move(body), sql::SecretText::FunctionBody});
    }
    seeds = std::move(next);
  }
  if (options.assistant) {
    if (auto why = secret_refusal(texts, dialect, secret_relations)) co_return refused(std::move(*why));
  }
  co_return ReachVerdict{Kind::Reads, {}};
}

// MySQL and MariaDB say nothing of what a stored function does (SET GLOBAL
// included): every one a statement reaches is refused, by name or through
// a view (whose definition is read in turn, views of views too). So is every
// loadable function (mysql.func), which is called like a built-in; when that
// table cannot be read, a name the server does not list as a built-in
// function or keyword is refused instead.
Task<ReachVerdict> judge_mysql(std::string statement, const CatalogueAsk& ask, ReachOptions options) {
  constexpr auto dialect = ParserDialect::Mysql;
  sql::ReachSeeds seeds = sql::reach_seeds(statement, dialect);
  std::vector<Text> texts{{statement, sql::SecretText::Statement}};
  // Bare names from the statement and its views, each once in the order first met, for the
  // loadable-function lookup after the loop.
  std::vector<std::string> called;
  std::map<std::string, std::string> found_in;  // a call's name -> the view whose definition holds it
  std::set<std::string> seen_views;
  // Loadable functions are called by their bare names; a stored function
  // met by name or through a view is named after the view that holds it.
  auto note_calls = [&](const sql::ReachSeeds& s, const std::string& view) {
    for (const auto& f : s.functions) {
      if (!view.empty() && !found_in.contains(f)) found_in[f] = view;
      if (std::find(called.begin(), called.end(), f) == called.end()) called.push_back(f);
    }
    // Qualified names are noted only to name their view in a message. The loop itself refuses such
    // calls, so they have no place in the loadable-function lookup.
    for (const auto& [schema, f] : s.qualified_functions) {
      if (!view.empty() && !found_in.contains(f)) found_in[f] = view;
    }
  };
  auto reached = [&](const std::string& name) {
    auto it = found_in.find(sql::ascii_lower_name(name));
    return it == found_in.end() ? std::string() : "; the statement reaches it through view " + it->second;
  };
  note_calls(seeds, "");
  for (int round = 0; !seeds.empty(); ++round) {
    if (round == kMaxRounds) co_return refused("its views nest too deeply to be followed");
    // A qualified call is a stored function's, whether this login can see it
    // in information_schema or not.
    for (const auto& [schema, name] : seeds.qualified_functions) {
      co_return refused("function '" + schema + "." + name +
                        "' is a stored function of the database: what it does is not known" + reached(name));
    }
    auto [rows, failure] = co_await ask_once(ask, {sql::my_reach_sql(seeds), {}, {}});
    if (failure) co_return unchecked("information_schema could not be read: " + *failure);
    sql::ReachSeeds next;
    for (const auto& row : rows) {
      // The cells are read as kind, schema, name and definition; kind f is a stored function, and
      // any other kind is handled as a view.
      if (row.size() < 4) co_return unchecked("information_schema's answer could not be read");
      const std::string shown = cell_text(row[1]) + "." + cell_text(row[2]);
      if (cell_text(row[0]) == "f") {
        co_return refused("function '" + shown + "' is a stored function of the database: what it does is not known" +
                          reached(cell_text(row[2])));
      }
      // A view reached along two paths is taken in once; its calls and names were already added
      // the first time.
      if (!seen_views.insert(shown).second) continue;
      const std::string definition = cell_text(row[3]);
      // cell_text turns null into an empty string, so a null definition and a blank one are both
      // refused here.
      if (definition.find_first_not_of(" \t\r\n") == std::string::npos) {
        co_return refused("the definition of view " + shown +
                          " cannot be read (it needs the SHOW VIEW privilege), so what it runs is not known");
      }
      // Applies without the assistant option as well, since merely selecting from such a view
      // changes the sequence.
      if (sql::advances_sequence(definition, dialect)) {
        co_return refused("view " + shown + " advances a sequence whenever it is read");
      }
      const auto view_seeds = sql::reach_seeds(definition, dialect);
      if (options.assistant) {
        if (auto why = named_refusal(view_seeds, dialect)) co_return refused(*why + ", in the definition of view " + shown);
      }
      note_calls(view_seeds, shown);
      next.merge(view_seeds);
      texts.push_back({definition, sql::SecretText::ViewDefinition});
    }
    seeds = std::move(next);
  }
  // Reached only when no round refused, so one question covers the bare names of the statement and
  // of the views it led to.
  if (!called.empty()) {
    auto [loadable, loadable_failure] = co_await ask_once(ask, {sql::my_loadable_function_lookup_sql(called), {}, {}});
    if (!loadable_failure) {
      for (const auto& row : loadable) {
        if (row.empty()) continue;
        co_return refused("function '" + cell_text(row[0]) +
                          "' is a loadable function of the server (mysql.func): what it does is not known" +
                          reached(cell_text(row[0])));
      }
    } else {
      // Here the test is turned round: a name must be on the server's list to pass. With count and
      // foo called and only count listed, foo is refused.
      auto [known, known_failure] = co_await ask_once(ask, {sql::my_builtin_function_list_sql(called), {}, {}});
      if (known_failure) {
        co_return unchecked("mysql.func cannot be read and the server lists no built-in functions (" +
                            *known_failure + ")");
      }
      std::set<std::string> listed;
      for (const auto& row : known) {
        if (!row.empty()) listed.insert(cell_text(row[0]));
      }
      for (const auto& name : called) {
        if (listed.contains(name)) continue;
        co_return refused("function '" + name +
                          "' is not one of the server's built-in functions, and mysql.func cannot be read to tell "
                          "whether it is a loadable one" + reached(name));
      }
    }
  }
  if (options.assistant) {
    // The set of secret relations is empty because this walk collects none; the texts alone
    // decide.
    if (auto why = secret_refusal(texts, dialect, {})) co_return refused(std::move(*why));
  }
  co_return ReachVerdict{Kind::Reads, {}};
}

}  // namespace

Task<ReachVerdict> judge_statement_reach(std::string statement, domain::DatabaseType type, CatalogueAsk ask,
                                         ReachOptions options) {
  if (!g_rule_enabled.load()) co_return ReachVerdict{Kind::Reads, {}};
  using DT = domain::DatabaseType;
  switch (type) {
    // The walks take ask by reference. It lives in this coroutine's frame, which awaiting them
    // here keeps alive until they finish.
    case DT::Postgresql: co_return co_await judge_postgres(std::move(statement), ask, options);
    case DT::Mysql:
    case DT::Mariadb: co_return co_await judge_mysql(std::move(statement), ask, options);
    default: co_return ReachVerdict{Kind::Reads, {}};
  }
}

// The switch is process-wide and stays as set, so a test that turns it off has to turn it on again
// for the tests after it.
void set_reach_rule_enabled_for_tests(bool enabled) { g_rule_enabled.store(enabled); }

}  // namespace korvanest::services::database
