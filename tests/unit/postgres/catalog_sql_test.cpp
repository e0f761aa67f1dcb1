// Statement texts and text builders, the CockroachDB forms included.
#include <gtest/gtest.h>

#include "providers/database/postgres/connect_options.hpp"
#include "providers/database/postgres/pg_catalog_sql.hpp"
#include "providers/database/postgres/provider_steps.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::postgres {
namespace {

// The first flag lets system schemas in and the second picks the CockroachDB form. The searched
// pieces run up to the line break, so a schema added to the end of the list is noticed as well.
TEST(PgCatalogSql, ObjectListingFilters) {
  const auto pg = build_object_listing_sql(false, false);
  EXPECT_NE(pg.find("FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')\n"),
            std::string::npos);
  const auto crdb = build_object_listing_sql(false, true);
  // The CockroachDB text also leaves out crdb_internal, a schema that PostgreSQL does not have.
  EXPECT_NE(crdb.find("n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast', 'crdb_internal')\n"),
            std::string::npos);
  const auto all = build_object_listing_sql(true, true);
  EXPECT_NE(all.find("FROM pg_views WHERE schemaname <> 'pg_toast'\n"), std::string::npos);
  // With system schemas let in, the routine part has no schema filter left. It puts TRUE in that
  // place, so the AND before it still has a right side and the statement stays valid.
  EXPECT_NE(all.find("WHERE p.prokind IN ('f', 'p') AND TRUE\nORDER BY schema_name, object_name"), std::string::npos);
}

// The second argument of explain_statement asks for ANALYZE, the third for the CockroachDB form,
// which has no FORMAT JSON option in it. Plans from there therefore arrive as text rows.
TEST(PgCatalogSql, CockroachTexts) {
  EXPECT_EQ(explain_statement("select 1", false, true), "EXPLAIN select 1");
  EXPECT_EQ(explain_statement("select 1", true, true), "EXPLAIN ANALYZE select 1");
  EXPECT_EQ(explain_statement("select 1", false, false), "EXPLAIN (FORMAT JSON) select 1");
  EXPECT_EQ(explain_statement("select 1", true, false), "EXPLAIN (ANALYZE, FORMAT JSON) select 1");
  // The kind is matched without regard to case. The schema and name are quoted, but the argument
  // list is put in as written, so that a type such as "my type"[] keeps its own quotes.
  EXPECT_EQ(cockroach_routine_ddl_sql("app", "calc", "Procedure", std::string("a INT8, b \"my type\"[]")),
            "SHOW CREATE PROCEDURE \"app\".\"calc\"(a INT8, b \"my type\"[])");
  // No argument list at all leaves the parentheses out, whereas an empty one, as in the next case,
  // writes (). The two must not be merged, since () names the overload without arguments.
  EXPECT_EQ(cockroach_routine_ddl_sql("public", "f\"x", "function", std::nullopt),
            "SHOW CREATE FUNCTION \"public\".\"f\"\"x\"");
  // A kind other than a procedure, here view, is treated as a function.
  EXPECT_EQ(cockroach_routine_ddl_sql("public", "f", "view", std::string()), "SHOW CREATE FUNCTION \"public\".\"f\"()");
  // Because the argument list goes into the statement unquoted, a text that is more than names and
  // types must be refused with an AppError before any SQL is returned.
  for (std::string bad : {"a int); DROP TABLE t; --", "a text default 'x'"}) {
    try {
      cockroach_routine_ddl_sql("public", "f", "function", bad);
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "QUERY_001");
    }
  }
  // CockroachDB gets a typed NULL in place of the size, so the result keeps the same column under
  // the same name.
  EXPECT_NE(table_size_sql(true).find("SELECT NULL::bigint as size"), std::string::npos);
  EXPECT_NE(table_properties_sql(true).find("NULL::bigint AS data_size"), std::string::npos);
}

TEST(PgCatalogSql, IndexQueryByServerVersion) {
  // Version numbers are the major times 10000 plus the minor: 150004 is 15.4 and 140010 is 14.10.
  // The column indnullsnotdistinct came with PostgreSQL 15, and naming it to an older server makes
  // the whole query fail.
  EXPECT_NE(structure_indexes_sql(150004).find("NOT ix.indnullsnotdistinct"), std::string::npos);
  EXPECT_EQ(structure_indexes_sql(140010).find("indnullsnotdistinct"), std::string::npos);
  // Key columns equal to all columns means the index has no INCLUDE columns.
  EXPECT_NE(structure_indexes_sql(120000).find("(ix.indnkeyatts = ix.indnatts) AS plainly_inlineable"),
            std::string::npos);
}

TEST(PgCatalogSql, CreateDatabase) {
  using Options = std::map<std::string, std::string>;
  EXPECT_EQ(create_database_sql("sales", std::nullopt), "CREATE DATABASE \"sales\"");
  // An option the builder does not know is dropped. As nothing else is left, WITH must go too. The
  // quote inside the name is doubled.
  EXPECT_EQ(create_database_sql("sa\"les", Options{{"other", "x"}}), "CREATE DATABASE \"sa\"\"les\"");
  // Role names are quoted as identifiers and the encoding as a string literal. The encoding is
  // accepted in lower case and written as given.
  EXPECT_EQ(create_database_sql("sales", Options{{"owner", "app"}, {"encoding", "utf8"}}),
            "CREATE DATABASE \"sales\" WITH OWNER = \"app\" ENCODING = 'utf8'");
  // The map hands its keys over in alphabetical order, connection_limit first. The statement has
  // an order of its own, starting with OWNER, so the builder must not simply walk the map.
  EXPECT_EQ(create_database_sql("d", Options{{"connection_limit", "-1"}, {"template", "t0"}, {"tablespace", "ts"},
                                              {"lc_ctype", "C"}, {"lc_collate", "en_US.UTF-8"}, {"encoding", "LATIN1"},
                                              {"owner", "o"}}),
            "CREATE DATABASE \"d\" WITH OWNER = \"o\" ENCODING = 'LATIN1' LC_COLLATE = 'en_US.UTF-8' LC_CTYPE = 'C' "
            "TABLESPACE = \"ts\" TEMPLATE = \"t0\" CONNECTION LIMIT = -1");
  // Turns a refusal into its message. If nothing is thrown the text is "accepted", which then
  // fails against the expected message.
  auto refused = [](Options o) {
    try {
      create_database_sql("d", o);
    } catch (const AppError& e) {
      return e.message();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refused({{"encoding", "UTF-8"}}), "Unsupported PostgreSQL encoding: 'UTF-8'");
  // Both options are bad, but one message comes back: the encoding is checked before the locale.
  EXPECT_EQ(refused({{"encoding", "bogus"}, {"lc_collate", "x y"}}), "Unsupported PostgreSQL encoding: 'bogus'");
  // An empty locale is refused, not taken as an option left out.
  EXPECT_EQ(refused({{"lc_collate", ""}}), "Invalid locale value: ''");
  EXPECT_EQ(refused({{"connection_limit", "ten"}}), "connection_limit must be an integer, got: 'ten'");
  // Twenty digits do not fit 64 bits, and the overflow is reported in the same words as a text
  // that is no number.
  EXPECT_EQ(refused({{"connection_limit", "99999999999999999999"}}),
            "connection_limit must be an integer, got: '99999999999999999999'");
}

// Options equal to the type's own defaults are left out, and when none is left the result is
// nullopt, so the column can say AS IDENTITY with nothing after it.
TEST(PgCatalogSql, IdentityOptions) {
  auto opts = [](std::int64_t start, std::int64_t inc, std::int64_t min, std::int64_t max, std::int64_t cache,
                 bool cycle, const char* type) {
    return format_identity_options(SequenceSettings{start, inc, min, max, cache, cycle, type});
  };
  // 2147483647 is the largest integer, hence the default maximum for this type.
  EXPECT_EQ(opts(1, 1, 1, 2147483647, 1, false, "integer"), std::nullopt);
  EXPECT_EQ(opts(100, 5, 1, 2147483647, 1, false, "integer"), "( START WITH 100 INCREMENT BY 5 )");
  // A descending sequence has other defaults: it starts at -1, which is also its maximum, and runs
  // down to the type's minimum. With those values just the increment needs to be written.
  EXPECT_EQ(opts(-1, -1, INT64_MIN, -1, 1, false, "bigint"), "( INCREMENT BY -1 )");
  // The default maximum depends on the type. For smallint it is 32767, so 100 has to be stated.
  EXPECT_EQ(opts(1, 1, 1, 100, 1, false, "smallint"), "( MAXVALUE 100 )");
  EXPECT_EQ(opts(1, 1, 1, 2147483647, 1, true, "integer"), "( CYCLE )");
}

// The parts come out in a fixed order: columns, primary key and foreign keys inside the
// parentheses, then indexes and comments as statements of their own, because they refer to a table
// that must exist first.
TEST(PgCatalogSql, TableScriptFromParts) {
  domain::RelationalStructure s;
  domain::StructureColumn id;
  id.name = "id";
  id.data_type = "integer";
  id.nullable = false;
  id.is_identity = true;
  id.identity_generation = "ALWAYS";
  domain::StructureColumn email;
  email.name = "email";
  email.data_type = "text";
  email.comment = "it's";
  s.columns = {id, email};
  domain::StructureForeignKey fk;
  fk.name = "fk";
  fk.columns = {"email"};
  fk.referenced_table = "other";
  fk.referenced_columns = {"mail"};
  fk.on_delete = "CASCADE";
  // NO ACTION is what the server assumes anyway, so no ON UPDATE clause is written, while CASCADE
  // is.
  fk.on_update = "NO ACTION";
  s.foreign_keys = {fk};
  domain::StructureIndex gist;
  gist.name = "g";
  gist.columns = {"email"};
  gist.index_type = "gist";
  s.indexes = {gist};
  // The primary key's definition is taken over as text after its quoted name. The referenced table
  // has no schema set and therefore stays unqualified.
  EXPECT_EQ(build_table_ddl("app", "users", "r", std::nullopt, PrimaryKeyConstraint{"users_pkey", "PRIMARY KEY (id)"}, s),
            "CREATE TABLE \"app\".\"users\" (\n"
            "    \"id\" integer NOT NULL GENERATED ALWAYS AS IDENTITY,\n"
            "    \"email\" text,\n"
            "    CONSTRAINT \"users_pkey\" PRIMARY KEY (id),\n"
            "    CONSTRAINT \"fk\" FOREIGN KEY (\"email\") REFERENCES \"other\" (\"mail\") ON DELETE CASCADE\n"
            ");\n"
            "\nCREATE INDEX \"g\" ON \"app\".\"users\" USING \"gist\"(\"email\");\n"
            "\nCOMMENT ON COLUMN \"app\".\"users\".\"email\" IS 'it''s';\n");
  // The view's text is trimmed and its closing semicolons are reduced to one. The public schema is
  // not written before the name.
  EXPECT_EQ(build_table_ddl("public", "v", "v", std::string("  SELECT 1;; \n"), std::nullopt, {}),
            "CREATE VIEW \"v\" AS\nSELECT 1;\n");
  // A missing definition gives a note in place of a script, and nothing is thrown.
  EXPECT_EQ(build_table_ddl("public", "v", "v", std::nullopt, std::nullopt, {}),
            " UNSUPPORTED: Cannot reconstruct DDL for \"v\" - the view definition is unavailable.");
}

TEST(PgCatalogSql, RoutineNamesAndDrops) {
  // The argument list is cut off along with the dot, and a name without a schema falls to public.
  EXPECT_EQ(split_routine_name("sales.close_day(date)"), std::make_pair(std::string("sales"), std::string("close_day")));
  EXPECT_EQ(split_routine_name("refresh"), std::make_pair(std::string("public"), std::string("refresh")));
  // Empty arguments still write (), which picks the overload without parameters.
  EXPECT_EQ(build_routine_drop_sql("FUNCTION", "pub\"lic", "f", ""), "DROP FUNCTION IF EXISTS \"pub\"\"lic\".\"f\"()");
}

TEST(PgCatalogSql, SwitchUrl) {
  // Just the path is exchanged. Host, port and the parameters after the question mark stay as they
  // were.
  EXPECT_EQ(url_with_database("postgresql://host:5432/sales?sslmode=require", "hr"),
            "postgresql://host:5432/hr?sslmode=require");
  // A slash, question mark or space in the name would change how the URL is read, so they go in as
  // %2F, %3F and %20.
  EXPECT_EQ(url_with_database("postgresql://h/a", "b/c?d e"), "postgresql://h/b%2Fc%3Fd%20e");
  try {
    url_with_database("nohere", "x");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Cannot parse connection string for database switch");
  }
}

TEST(PgCatalogSql, ExplainPlanTree) {
  using domain::json;
  // The raw string needs the x delimiter because the conditions end in a parenthesis followed by a
  // quote, which would otherwise close the literal.
  const json plan = json::parse(R"x([{"Plan": {"Node Type": "Index Scan", "Relation Name": "t", "Index Name": "i",
      "Index Cond": "(a = 1)", "Filter": "(b > 2)", "Plan Rows": 1000, "Total Cost": 35.5,
      "Actual Rows": 3, "Actual Total Time": 0.012, "Plans": [7]}}])x");
  auto r = pg_explain_plan("q", domain::ExplainFormat::Json, {{plan}});
  ASSERT_TRUE(r.tree);
  EXPECT_EQ(r.tree->label, "Index Scan");
  // Relation, index and index condition make up the detail. The Filter of this plan does not
  // appear in it.
  EXPECT_EQ(r.tree->detail, "on t \u00b7 using i \u00b7 cond: (a = 1)");
  ASSERT_EQ(r.tree->metrics.size(), 4u);
  EXPECT_EQ(r.tree->metrics[0].value, "1000");
  EXPECT_EQ(r.tree->metrics[1].value, "35.50");
  // Times are cut to two decimals like costs: 0.012 gives 0.01.
  EXPECT_EQ(r.tree->metrics[3].value, "0.01");
  ASSERT_EQ(r.tree->children.size(), 1u);
  // The child is the number 7 and not an object. It still yields a node, with the fallback label
  // Node, and the tree is not lost over it.
  EXPECT_EQ(r.tree->children[0].label, "Node");
  // Valid JSON without a Plan member gives no tree.
  EXPECT_FALSE(pg_explain_plan("q", domain::ExplainFormat::Json, {{json::parse(R"([{"x":1}])")}}).tree);
  // Text plans arrive one line per row and are joined with line breaks. A row without cells adds
  // nothing, not even an empty line.
  auto text = pg_explain_plan("q", domain::ExplainFormat::Text, {{json("a")}, {}, {json("b")}});
  EXPECT_EQ(text.raw, "a\nb");
}


// A table text is split into schema and name: at the first dot when nothing
// is quoted (as the schema tree gives it), part by part when a part is quoted.
TEST(PgCatalogSql, TableNameParts) {
  using Parts = std::pair<std::string, std::string>;
  // A dot inside quotes does not split, so "a.b" alone is a name in public. Unquoted text splits
  // at its first dot, and later dots belong to the name: public.my.items x gives my.items x.
  const std::vector<std::pair<std::string, Parts>> cases = {
      {"orders", {"public", "orders"}},
      {"sales.orders", {"sales", "orders"}},
      {"public.my.items x", {"public", "my.items x"}},
      {"public.\"my.items x\"", {"public", "my.items x"}},
      {"\"a.b\".\"say \"\"hi\"\"\"", {"a.b", "say \"hi\""}},
      {"\"a.b\"", {"public", "a.b"}},
      // Not a well-formed quoted name: split as it stands.
      {"x.\"open", {"x", "\"open"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(split_table_name(text), expected) << text;
  }
}

}  // namespace
}  // namespace korvanest::providers::database::postgres
