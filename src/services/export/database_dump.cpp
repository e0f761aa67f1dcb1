// The SQL dump of one database: a header, then per table its definition
// (DROP + CREATE) and its rows as INSERT batches, streamed page by page;
// then the foreign keys, added by ALTER TABLE once every table and row is
// in (so a key may point at a table written later, or at its own table);
// then the views as CREATE VIEW statements, without rows, each after the
// views it reads; MySQL's routines before the views and its triggers at
// the end. An engine that cannot add a key later (SQLite) gets its
// tables after the tables they point at, and, when keys form a cycle,
// key checks off at the top of the dump. Names are quoted part by part;
// the cancel state of the job is read before every object and every row.
#include <map>
#include <set>

#include "sql/script_splitter.hpp"
#include "sql/sql_quote.hpp"
#include "services/export/dump_order.hpp"
#include "services/export/export_service.hpp"
#include "services/export/output_file.hpp"
#include "services/export/sql_writer.hpp"
#include "services/schema/schema_ops.hpp"
#include "services/schema/structure_ops.hpp"
#include "support/app_error.hpp"
#include "support/time.hpp"

namespace korvanest::services::export_ {
namespace {

namespace sql = korvanest::sql;

struct DumpObject {
  std::string name;
  std::string schema;  // empty when the engine lists none
  bool is_view = false;
  std::string ddl;                        // with include_schema
  std::vector<std::string> foreign_keys;  // clauses for ALTER TABLE ... ADD
  std::vector<std::string> references;    // tables its keys point at, where the order matters
  std::vector<std::string> triggers;      // CREATE TRIGGER statements, written after every row
};

// SQLite gives a table's triggers with its definition: they are taken out,
// to be created once every table and row is in (a trigger would otherwise
// fire on the dump's own rows, or name a table not yet created).
void take_triggers(DumpObject& o) {
  const auto& rules = sql::sql_dialect_rules(SqlDialect::Sqlite);
  std::string kept;
  for (std::string& statement : sql::split_sql_statements(o.ddl, SqlDialect::Sqlite)) {
    const std::size_t at = sql::skip_sql_trivia(statement, 0, rules);
    bool trigger = false;
    for (const std::string_view phrase : {"CREATE TRIGGER", "CREATE TEMP TRIGGER", "CREATE TEMPORARY TRIGGER"}) {
      trigger = trigger || sql::starts_with_phrase(statement, at, phrase, rules);
    }
    if (trigger) {
      o.triggers.push_back(statement.substr(at));
    } else {
      kept += statement;
      kept += ';';
    }
  }
  o.ddl = std::move(kept);
}

// A MySQL definition without its DEFINER clause: the restoring account
// becomes the definer, as it owns everything else the dump creates (a
// definer of the source server may not exist where the dump is restored,
// or not be one the restoring account may name).
std::string without_definer(const std::string& ddl) {
  const auto& rules = sql::sql_dialect_rules(SqlDialect::Mysql);
  std::size_t at = sql::skip_sql_trivia(ddl, 0, rules);
  if (!sql::starts_with_phrase(ddl, at, "CREATE", rules)) return ddl;
  const std::size_t clause = sql::skip_sql_trivia(ddl, at + 6, rules);
  if (!sql::starts_with_phrase(ddl, clause, "DEFINER", rules)) return ddl;
  std::size_t i = sql::skip_sql_trivia(ddl, clause + 7, rules);
  if (i >= ddl.size() || ddl[i] != '=') return ddl;
  i = sql::skip_sql_trivia(ddl, i + 1, rules);
  // user@host, each part a quoted name, a string or a bare word; or CURRENT_USER[()].
  for (int part = 0; part < 2 && i < ddl.size(); ++part) {
    if (const auto construct = sql::scan_construct(ddl, i, rules)) {
      i = construct->end;
    } else {
      i = sql::sql_word_end(ddl, i);
      if (i < ddl.size() && ddl[i] == '(' && i + 1 < ddl.size() && ddl[i + 1] == ')') i += 2;
    }
    if (part == 0) {
      if (i < ddl.size() && ddl[i] == '@') ++i;
      else break;
    }
  }
  return ddl.substr(0, clause) + ddl.substr(sql::skip_sql_trivia(ddl, i, rules));
}

// A definition whose body holds `;` between DELIMITER lines, as the mysql
// client (and this program's import) reads them.
std::string delimited(const std::string& ddl) { return "DELIMITER ;;\n" + ddl + ";;\nDELIMITER ;\n"; }

bool wanted(const DatabaseExportRequest& r, const std::string& name) {
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  if (r.include_tables) return has(*r.include_tables);
  return !has(r.exclude_tables);
}

struct DumpObjects {
  std::vector<DumpObject> tables;
  std::vector<DumpObject> views;
};

// Tables and views, each in the listing's order. On PostgreSQL, when the
// database name is one of the listed schemas, only that schema.
DumpObjects pick_objects(const DatabaseExportRequest& r, SqlDialect dialect,
                         const std::vector<domain::SchemaObjectEntry>& listed) {
  bool schema_named = false;
  for (const auto& e : listed) schema_named = schema_named || (e.schema && *e.schema == r.database_name);
  DumpObjects out;
  for (const auto& e : listed) {
    if (e.object_type != "TABLE" && e.object_type != "VIEW") continue;
    if (!wanted(r, e.name)) continue;
    std::string schema = dialect == SqlDialect::Postgresql ? e.schema.value_or("public") : std::string();
    if (dialect == SqlDialect::Postgresql && schema_named && schema != r.database_name) continue;
    DumpObject o{e.name, std::move(schema), e.object_type == "VIEW", {}, {}, {}};
    (o.is_view ? out.views : out.tables).push_back(std::move(o));
  }
  return out;
}

// The name the dump writes: without a database, so that the file restores
// into whichever database the import (or the client) has selected, and a
// DROP can never reach the database it was read from. PostgreSQL keeps its
// schemas, which live inside the target database.
std::string reference(SqlDialect dialect, const DumpObject& o) {
  if (dialect == SqlDialect::Postgresql) return sql::quote_table_reference(dialect, {"", o.schema, o.name});
  return sql::quote_table_reference(dialect, {"", "", o.name});
}

// The name the rows are read by: the dumped database named, whatever the
// connection has selected.
std::string source_reference(SqlDialect dialect, const DatabaseExportRequest& r, const DumpObject& o) {
  switch (dialect) {
    case SqlDialect::Postgresql:
    case SqlDialect::Sqlite: return reference(dialect, o);
    default: return sql::quote_table_reference(dialect, {r.database_name, "", o.name});
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tables after the tables they point at; SQLite compares names without case.
DependencyOrder order_tables(const std::vector<DumpObject>& tables) {
  std::multimap<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < tables.size(); ++i) by_name.emplace(lower(tables[i].name), i);
  std::vector<std::vector<std::size_t>> needs(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    for (const auto& ref : tables[i].references) {
      auto [from, to] = by_name.equal_range(lower(ref));
      for (auto it = from; it != to; ++it) needs[i].push_back(it->second);
    }
  }
  return order_by_dependencies(needs);
}

// Views after the views their definitions name.
std::vector<std::size_t> order_views(const std::vector<DumpObject>& views, SqlDialect dialect) {
  std::vector<std::vector<std::size_t>> needs(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    for (std::size_t j = 0; j < views.size(); ++j) {
      if (i != j && mentions_name(views[i].ddl, views[j].name, sql::quote_identifier(dialect, views[j].name))) {
        needs[i].push_back(j);
      }
    }
  }
  return order_by_dependencies(needs).order;
}

template <class T>
std::vector<T> reordered(std::vector<T> items, const std::vector<std::size_t>& order) {
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i : order) out.push_back(std::move(items[i]));
  return out;
}

}  // namespace

namespace {

// The definition of every object, and where rows must follow their keys'
// targets, the tables each table points at. A table's references are only
// read where they matter: SQLite (keys checked as rows go in, no ALTER to
// add them later) and dumps without definitions (the keys already exist
// where the rows are replayed); a failure to read them only costs the order.
Task<void> read_definitions(database::DatabaseService& db, const DatabaseExportRequest& request,
                            SqlDialect dialect, const ExportJob& job, DumpObjects& objects) {
  auto check_cancel = [&job] {
    if (job.cancelled.load()) throw AppError::from_code(ErrorCode::QUERY_002);
  };
  const bool need_references = dialect == SqlDialect::Sqlite || !request.include_schema;
  // A named array: GCC 12 mishandles an initializer list's storage across co_await.
  std::vector<DumpObject>* const lists[] = {&objects.tables, &objects.views};
  for (std::vector<DumpObject>* list : lists) {
    for (DumpObject& o : *list) {
      check_cancel();
      if (request.include_schema) {
        auto parts = co_await schema::get_table_ddl_parts(db, request.connection_id, request.database_name,
                                                          o.schema, o.name);
        o.ddl = std::move(parts.create);
        o.foreign_keys = std::move(parts.foreign_keys);
        if (dialect == SqlDialect::Sqlite && !o.is_view) take_triggers(o);
      }
      if (o.is_view || !need_references || !request.include_data) continue;
      try {
        // Quoted, so that dots inside a schema's or table's name stay there.
        const std::string table = o.schema.empty() ? o.name : reference(dialect, o);
        auto structure = co_await schema::load_table_structure(db, request.connection_id, request.database_name,
                                                               table);
        if (auto* rel = std::get_if<domain::RelationalStructure>(&structure)) {
          for (const auto& fk : rel->foreign_keys) o.references.push_back(fk.referenced_table);
        }
      } catch (const AppError&) {
        // Without its references the table keeps its place in the listing.
      }
    }
  }
}

}  // namespace

Task<void> ExportService::export_database(DatabaseExportRequest request, ProgressCallback progress) {
  JobScope scope(*this, request.job_id);
  ExportJob& job = scope.job();
  auto check_cancel = [&job] {
    if (job.cancelled.load()) throw AppError::from_code(ErrorCode::QUERY_002);
  };
  check_cancel();
  SqlDialect dialect = SqlDialect::Mysql;
  try {
    dialect = sql_dialect_from_type_name(co_await db_->get_provider_type_name(request.connection_id));
  } catch (const std::exception&) {
  }
  auto listed = co_await schema::load_table_list(*db_, request.connection_id, std::nullopt, request.database_name,
                                                 false);
  DumpObjects objects = pick_objects(request, dialect, listed);
  co_await read_definitions(*db_, request, dialect, job, objects);
  const DependencyOrder table_order = order_tables(objects.tables);
  objects.tables = reordered(std::move(objects.tables), table_order.order);
  if (request.include_schema) {
    // The order is read before the list is moved: arguments have no order of evaluation.
    const auto view_order = order_views(objects.views, dialect);
    objects.views = reordered(std::move(objects.views), view_order);
  }

  prepare_output_path(request.file_path);
  OutputFile file(request.file_path);
  file.write("-- Database dump for: " + request.database_name + "\n");
  file.write("-- Generated at: " + format_datetime_rfc3339(now_utc()) + "\n\n");
  if (dialect == SqlDialect::Mysql) {
    // The texts are UTF-8: a client replaying the file with its own default
    // character set would refuse (or garble) characters beyond it.
    file.write("SET NAMES utf8mb4;\n");
    // The rows hold what the server stored, zero dates ('0000-00-00') and
    // zeros in AUTO_INCREMENT columns among them: a replay under a strict
    // default mode would refuse the first and renumber the second. The
    // mode is saved and relaxed for the tables and rows and put back before
    // the routines and triggers, which keep the mode they are created under.
    file.write("/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n\n");
  }
  if (dialect == SqlDialect::Sqlite && table_order.cycle) {
    // Tables that point at each other (or at themselves) have no order in
    // which every row finds its target; the keys are checked at the end of
    // a transaction the script runs in, and not at all outside one.
    file.write("PRAGMA foreign_keys=OFF;\nPRAGMA defer_foreign_keys=ON;\n\n");
  }

  if (request.include_schema && dialect == SqlDialect::Postgresql) {
    std::set<std::string> schemas;
    const std::vector<DumpObject>* const lists[] = {&objects.tables, &objects.views};
    for (const std::vector<DumpObject>* list : lists) {
      for (const auto& o : *list) {
        if (o.schema != "public" && schemas.insert(o.schema).second) {
          file.write("CREATE SCHEMA IF NOT EXISTS " + sql::quote_identifier(dialect, o.schema) + ";\n\n");
        }
      }
    }
  }
  for (const auto& o : objects.tables) {
    check_cancel();
    const std::string target = reference(dialect, o);
    file.write("-- Table: " + o.name + "\n");
    if (request.include_schema) {
      file.write("-- Schema for table: " + o.name + "\n");
      file.write(schema_preamble("TABLE", target, o.ddl));
    }
    if (request.include_data) {
      InsertBatcher batcher(file, target, dialect);
      std::uint64_t rows = 0;
      if (progress) progress({o.name, 0, 0});
      std::function<void(domain::QueryResult&)> consume = [&](domain::QueryResult& page) {
        batcher.add_page(page.columns, page.rows, job.cancelled);
        rows += page.rows.size();
        if (progress) progress({o.name, rows, rows});
      };
      co_await stream_rows(job, request.connection_id, "SELECT * FROM " + source_reference(dialect, request, o), std::move(consume));
      batcher.close();
    }
    file.write("\n");
  }
  bool keys_header = false;
  for (const auto& o : objects.tables) {
    for (const auto& clause : o.foreign_keys) {
      if (!keys_header) file.write("-- Foreign keys\n");
      keys_header = true;
      file.write("ALTER TABLE " + reference(dialect, o) + " ADD " + clause + ";\n");
    }
  }
  if (keys_header) file.write("\n");
  if (dialect == SqlDialect::Mysql) file.write("/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n\n");
  // MySQL's routines come before the views (a view may call a function) and
  // its triggers last: both after every row, so that none runs on the rows
  // the dump restores.
  std::vector<std::pair<std::string, std::string>> my_triggers;  // name, CREATE TRIGGER
  // The parameter list is made outside the co_await's expression: GCC 12
  // cannot keep an initializer list's array across a suspension.
  auto in_database = [&request] {
    std::vector<domain::DbValue> params;
    params.emplace_back(request.database_name);
    return params;
  };
  if (dialect == SqlDialect::Mysql && request.include_schema) {
    std::vector<std::pair<std::string, std::string>> routines;  // type, name
    std::function<void(domain::QueryResult&)> take_routines = [&](domain::QueryResult& page) {
      for (const auto& row : page.rows) {
        if (row.size() >= 2 && row[0].is_string() && row[1].is_string()) {
          routines.emplace_back(row[0].get<std::string>(), row[1].get<std::string>());
        }
      }
    };
    co_await stream_rows(job, request.connection_id,
                         "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? "
                         "ORDER BY ROUTINE_TYPE, ROUTINE_NAME",
                         std::move(take_routines), {}, in_database());
    for (const auto& [type, name] : routines) {
      check_cancel();
      const std::string ddl = co_await schema::load_routine_ddl(*db_, request.connection_id, request.database_name,
                                                                name, type, std::nullopt);
      file.write("-- " + std::string(type == "FUNCTION" ? "Function" : "Procedure") + ": " + name + "\n");
      file.write("DROP " + std::string(type == "FUNCTION" ? "FUNCTION" : "PROCEDURE") + " IF EXISTS " +
                 sql::quote_identifier(dialect, name) + ";\n");
      file.write(delimited(without_definer(ddl)) + "\n");
    }
    std::function<void(domain::QueryResult&)> take_triggers = [&](domain::QueryResult& page) {
      for (const auto& row : page.rows) {
        if (row.size() < 6) continue;
        bool strings = true;
        for (std::size_t i = 0; i < 6; ++i) strings = strings && row[i].is_string();
        if (!strings || !wanted(request, row[3].get<std::string>())) continue;
        const std::string name = row[0].get<std::string>();
        my_triggers.emplace_back(name, "CREATE TRIGGER " + sql::quote_identifier(dialect, name) + " " +
                                           row[1].get<std::string>() + " " + row[2].get<std::string>() + " ON " +
                                           sql::quote_identifier(dialect, row[3].get<std::string>()) + " FOR EACH " +
                                           row[4].get<std::string>() + " " + row[5].get<std::string>());
      }
    };
    co_await stream_rows(job, request.connection_id,
                         "SELECT TRIGGER_NAME, ACTION_TIMING, EVENT_MANIPULATION, EVENT_OBJECT_TABLE, "
                         "ACTION_ORIENTATION, ACTION_STATEMENT FROM information_schema.TRIGGERS "
                         "WHERE TRIGGER_SCHEMA = ? ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, "
                         "ACTION_ORDER",
                         std::move(take_triggers), {}, in_database());
  }
  for (const auto& o : objects.views) {
    check_cancel();
    file.write("-- View: " + o.name + "\n");
    if (request.include_schema) {
      file.write("-- Schema for view: " + o.name + "\n");
      file.write(schema_preamble("VIEW", reference(dialect, o), o.ddl));
    }
    file.write("\n");
  }
  for (const auto& o : objects.tables) {
    for (const auto& trigger : o.triggers) {
      check_cancel();
      file.write("-- Trigger on: " + o.name + "\n" + trigger + ";\n\n");
    }
  }
  for (const auto& [name, ddl] : my_triggers) {
    check_cancel();
    file.write("-- Trigger: " + name + "\n");
    file.write("DROP TRIGGER IF EXISTS " + sql::quote_identifier(dialect, name) + ";\n");
    file.write(delimited(ddl) + "\n");
  }
  check_cancel();
  auto commit = [&file] { file.commit(); };
  co_await run_blocking(std::move(commit));
}

}  // namespace korvanest::services::export_
