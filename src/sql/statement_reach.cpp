#include "sql/statement_reach.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <set>

#include "sql/called_functions.hpp"
#include "sql/function_rules.hpp"
#include "sql/secret_columns.hpp"

namespace korvanest::sql {
namespace {

constexpr std::array<std::string_view, 6> kComparisons{"=", "<>", "<", ">", "<=", ">="};
constexpr std::array<std::string_view, 6> kMatching{"~~", "!~~", "~~*", "!~~*", "~", "!~"};
constexpr std::array<std::string_view, 12> kImplicit{"=", "<>", "<", ">", "<=", ">=", "~~", "!~~", "~~*", "!~~*", "~", "!~"};

// Words of constructs that compare values with the type's own operators
// without writing them (IN uses =, BETWEEN <= and >=, ORDER BY <, a row
// comparison all of them per column ...).
constexpr std::array<std::string_view, 19> kComparingWords{
    "in",    "between", "case",     "distinct", "order", "group",   "partition", "union", "intersect", "except",
    "using", "natural", "nullif",   "greatest", "least", "window",  "any",       "some",  "all"};
constexpr std::array<std::string_view, 3> kMatchingWords{"like", "ilike", "similar"};

template <class List>
bool listed(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <class T>
void add_unique(std::vector<T>& out, T value) {
  if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
}

template <class List>
void add_all(std::vector<std::string>& out, const List& list) {
  for (std::string_view v : list) add_unique(out, std::string(v));
}

std::string text_array(const std::vector<std::string>& values) {
  std::string out = "ARRAY[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + pg_text_literal(values[i]);
  return out + "]::text[]";
}

std::string cell_text(const json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return {};
  return cell.dump();
}

std::optional<unsigned long> cell_oid(const json& cell) {
  if (cell.is_number_unsigned()) return cell.get<unsigned long>();
  if (cell.is_number_integer() && cell.get<long long>() >= 0) return static_cast<unsigned long>(cell.get<long long>());
  const std::string text = cell_text(cell);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return std::nullopt;
  return std::stoul(text);
}

}  // namespace

void ReachSeeds::merge(const ReachSeeds& other) {
  for (const auto& v : other.functions) add_unique(functions, v);
  for (const auto& v : other.fields) add_unique(fields, v);
  for (const auto& v : other.operators) add_unique(operators, v);
  for (const auto& v : other.words) add_unique(words, v);
  for (const auto& v : other.qualified_functions) add_unique(qualified_functions, v);
  for (const auto& v : other.qualified_words) add_unique(qualified_words, v);
}

std::span<const std::string_view> implicit_operators() { return kImplicit; }

ReachSeeds reach_seeds(std::string_view text, ParserDialect dialect) {
  ReachSeeds seeds;
  if (dialect != ParserDialect::Postgresql) {
    for (auto& n : called_names(text, dialect)) {
      if (n.schema.empty()) add_unique(seeds.functions, std::move(n.name));
      else add_unique(seeds.qualified_functions, {std::move(n.schema), std::move(n.name)});
    }
    for (auto& n : mentioned_names(text, dialect)) {
      if (n.schema.empty()) add_unique(seeds.words, std::move(n.name));
      else add_unique(seeds.qualified_words, {std::move(n.schema), std::move(n.name)});
    }
    return seeds;
  }
  // PostgreSQL: every schema, since the search path (and pg_temp) decides.
  for (auto& n : called_names(text, dialect)) add_unique(seeds.functions, std::move(n.name));
  for (auto& n : mentioned_names(text, dialect)) add_unique(seeds.words, std::move(n.name));
  for (auto& f : attribute_names(text)) add_unique(seeds.fields, std::move(f));
  bool compares = false;
  bool matches = false;
  for (auto& op : used_operators(text)) {
    // != is the parser's spelling of <>.
    if (listed(kComparisons, op) || op == "!=") compares = true;
    if (op != "!=") add_unique(seeds.operators, std::move(op));
  }
  for (const auto& word : seeds.words) {
    if (listed(kComparingWords, word)) compares = true;
    if (listed(kMatchingWords, word)) matches = true;
  }
  if (compares) add_all(seeds.operators, kComparisons);
  if (matches) add_all(seeds.operators, kMatching);
  return seeds;
}

namespace {

// A text[] value as the server reads it: every element quoted, so that no
// name (empty, NULL, with braces, commas, quotes or backslashes) is read as
// anything but itself.
std::string pg_array_value(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// The question, with the seeds' four lists (functions, fields, operators,
// words) where the given texts put them.
std::string pg_reach_text(const std::string& functions, const std::string& fields, const std::string& operators,
                          const std::string& words) {
  // Kinds of pg_depend's referenced objects that the reach follows.
  const std::string kind_of =
      "CASE d.refclassid WHEN 'pg_catalog.pg_proc'::regclass THEN 'p' WHEN 'pg_catalog.pg_class'::regclass THEN 'r' "
      "WHEN 'pg_catalog.pg_type'::regclass THEN 't' ELSE 'o' END";
  const std::string followed_classes =
      "d.refclassid IN ('pg_catalog.pg_proc'::regclass, 'pg_catalog.pg_class'::regclass, "
      "'pg_catalog.pg_type'::regclass, 'pg_catalog.pg_operator'::regclass)";
  std::string q;
  q += "WITH RECURSIVE seed(kind, oid) AS ("
       "SELECT 'p'::text, p.oid FROM pg_catalog.pg_proc p WHERE p.proname = ANY(" + functions + ")"
       // f(row) written row.f: one argument, of a row type or a pseudo-type
       // that a row can be (not "internal", which SQL cannot pass).
       " UNION ALL SELECT 'p', p.oid FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_type t ON t.oid = p.proargtypes[0] "
       "WHERE p.pronargs = 1 AND t.typtype IN ('c', 'p') AND t.typname <> 'internal' AND p.proname = ANY(" + fields + ")"
       // The user's operators on the server's types (on the user's types,
       // the types lead to them).
       " UNION ALL SELECT 'o', o.oid FROM pg_catalog.pg_operator o WHERE o.oid >= 16384 AND o.oprleft < 16384 AND "
       "o.oprright < 16384 AND o.oprname = ANY(" + operators + ")"
       " UNION ALL SELECT 'r', c.oid FROM pg_catalog.pg_class c WHERE c.oid >= 16384 AND c.relkind IN ('r', 'v', 'm', "
       "'f', 'p') AND c.relname = ANY(" + words + ")"
       " UNION ALL SELECT 't', t.oid FROM pg_catalog.pg_type t WHERE t.oid >= 16384 AND t.typname = ANY(" + words + ")"
       // A cast the user added between the server's types applies anywhere.
       " UNION ALL SELECT 'p', c.castfunc FROM pg_catalog.pg_cast c WHERE c.oid >= 16384 AND c.castfunc <> 0 AND "
       "c.castsource < 16384 AND c.casttarget < 16384"
       "), reach(kind, oid, pkind, poid, edge) AS ("
       "SELECT kind, oid, ''::text, 0::oid, 'named'::text FROM seed"
       " UNION SELECT e.kind, e.oid, r.kind, r.oid, e.edge FROM reach r CROSS JOIN LATERAL (";
  // What the catalogue records a definition to depend on: a view's rule, a
  // policy for reading, a domain's check, a function (default arguments,
  // SQL-standard body, argument and result types). One branch each, so that
  // each reads pg_depend by its index.
  auto depends = [&](std::string_view edge, std::string_view catalogue, std::string_view objects) {
    return " UNION ALL SELECT " + kind_of + ", d.refobjid, '" + std::string(edge) +
           "' FROM pg_catalog.pg_depend d WHERE d.classid = '" + std::string(catalogue) +
           "'::regclass AND d.objid IN (" + std::string(objects) + ") AND " + followed_classes +
           " AND d.refobjid >= 16384 AND d.refobjid <> r.oid";
  };
  q += "SELECT 'r'::text, 0::oid, ''::text WHERE false";
  q += depends("view", "pg_catalog.pg_rewrite",
               "SELECT w.oid FROM pg_catalog.pg_rewrite w JOIN pg_catalog.pg_class c ON c.oid = w.ev_class AND "
               "c.relkind = 'v' WHERE r.kind = 'r' AND w.ev_class = r.oid");
  q += depends("policy", "pg_catalog.pg_policy",
               "SELECT pol.oid FROM pg_catalog.pg_policy pol JOIN pg_catalog.pg_class c ON c.oid = pol.polrelid AND "
               "c.relrowsecurity WHERE r.kind = 'r' AND pol.polrelid = r.oid AND pol.polcmd IN ('r', '*')");
  q += depends("check", "pg_catalog.pg_constraint",
               "SELECT con.oid FROM pg_catalog.pg_constraint con WHERE r.kind = 't' AND con.contypid = r.oid");
  q += depends("uses", "pg_catalog.pg_proc", "SELECT r.oid WHERE r.kind = 'p'");
  // Relations.
  q += " UNION ALL SELECT 't', a.atttypid, 'column' FROM pg_catalog.pg_attribute a WHERE r.kind = 'r' AND "
       "a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.atttypid >= 16384"
       " UNION ALL SELECT 'r', i.inhrelid, 'child' FROM pg_catalog.pg_inherits i WHERE r.kind = 'r' AND "
       "i.inhparent = r.oid"
       " UNION ALL SELECT 'p', x.f, 'index' FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class ic ON "
       "ic.oid = i.indexrelid JOIN pg_catalog.pg_am am ON am.oid = ic.relam CROSS JOIN LATERAL (SELECT "
       "am.amhandler::oid UNION ALL SELECT ap.amproc::oid FROM pg_catalog.pg_opclass oc JOIN pg_catalog.pg_amproc ap "
       "ON ap.amprocfamily = oc.opcfamily WHERE oc.oid = ANY(i.indclass::oid[])) x(f) WHERE r.kind = 'r' AND "
       "i.indrelid = r.oid AND x.f >= 16384";
  // Functions.
  q += " UNION ALL SELECT 'p', x.f, 'aggregate' FROM pg_catalog.pg_aggregate g CROSS JOIN LATERAL "
       "unnest(ARRAY[g.aggtransfn, g.aggfinalfn, g.aggcombinefn, g.aggserialfn, g.aggdeserialfn, g.aggmtransfn, "
       "g.aggminvtransfn, g.aggmfinalfn]::oid[]) x(f) WHERE r.kind = 'p' AND g.aggfnoid = r.oid AND x.f <> 0"
       " UNION ALL SELECT 't', x.t, 'aggregate' FROM pg_catalog.pg_aggregate g CROSS JOIN LATERAL "
       "unnest(ARRAY[g.aggtranstype, g.aggmtranstype]) x(t) WHERE r.kind = 'p' AND g.aggfnoid = r.oid AND "
       "x.t >= 16384"
       // prosupport is newer than some servers: read through the row's JSON,
       // as the name regproc prints (never cast back: that resolves by the
       // search path and fails on an overloaded name).
       // A name not found leaves oid 0, which nothing describes: refused.
       " UNION ALL SELECT 'p', COALESCE((SELECT s.oid FROM pg_catalog.pg_proc s WHERE s.proname = "
       "pg_catalog.btrim(pg_catalog.regexp_replace(x.name, '^.*[.]', ''), '\"') AND s.oid::regproc::text = x.name "
       "LIMIT 1), 0::oid), 'support' FROM pg_catalog.pg_proc p CROSS JOIN LATERAL (SELECT "
       "pg_catalog.to_jsonb(p) ->> 'prosupport' AS name) x WHERE r.kind = 'p' AND p.oid = r.oid AND x.name <> '-'";
  // Operators.
  q += " UNION ALL SELECT 'p', x.f, 'operator' FROM pg_catalog.pg_operator o CROSS JOIN LATERAL "
       "unnest(ARRAY[o.oprcode::oid, o.oprrest::oid, o.oprjoin::oid]) x(f) WHERE r.kind = 'o' AND o.oid = r.oid AND "
       "x.f <> 0"
       " UNION ALL SELECT 'o', x.o, 'operator' FROM pg_catalog.pg_operator o CROSS JOIN LATERAL "
       "unnest(ARRAY[o.oprcom, o.oprnegate]) x(o) WHERE r.kind = 'o' AND o.oid = r.oid AND x.o <> 0"
       " UNION ALL SELECT 't', x.t, 'operator' FROM pg_catalog.pg_operator o CROSS JOIN LATERAL "
       "unnest(ARRAY[o.oprleft, o.oprright, o.oprresult]) x(t) WHERE r.kind = 'o' AND o.oid = r.oid AND x.t >= 16384";
  // Types.
  q += " UNION ALL SELECT 'p', x.f, 'type' FROM pg_catalog.pg_type t CROSS JOIN LATERAL "
       "unnest(ARRAY[t.typinput::oid, t.typoutput::oid, t.typreceive::oid, t.typsend::oid, t.typmodin::oid, "
       "t.typmodout::oid, t.typanalyze::oid]) x(f) WHERE r.kind = 't' AND t.oid = r.oid AND x.f <> 0"
       " UNION ALL SELECT 't', x.t, 'type' FROM pg_catalog.pg_type t CROSS JOIN LATERAL "
       "unnest(ARRAY[t.typelem, t.typbasetype]) x(t) WHERE r.kind = 't' AND t.oid = r.oid AND x.t >= 16384"
       " UNION ALL SELECT 't', a.atttypid, 'type' FROM pg_catalog.pg_type t JOIN pg_catalog.pg_attribute a ON "
       "a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped WHERE r.kind = 't' AND t.oid = r.oid AND "
       "a.atttypid >= 16384"
       " UNION ALL SELECT 'p', c.castfunc, 'cast' FROM pg_catalog.pg_cast c WHERE r.kind = 't' AND "
       "c.castsource = r.oid AND c.castfunc <> 0"
       " UNION ALL SELECT 'p', c.castfunc, 'cast' FROM pg_catalog.pg_cast c WHERE r.kind = 't' AND "
       "c.casttarget = r.oid AND c.castfunc <> 0"
       " UNION ALL SELECT 'o', o.oid, 'operator' FROM pg_catalog.pg_operator o WHERE r.kind = 't' AND "
       "(o.oprleft = r.oid OR o.oprright = r.oid) AND o.oprname = ANY(" + operators + ")"
       " UNION ALL SELECT 'p', ap.amproc::oid, 'opclass' FROM pg_catalog.pg_amproc ap WHERE r.kind = 't' AND "
       "(ap.amproclefttype = r.oid OR ap.amprocrighttype = r.oid) AND ap.amproc::oid >= 16384"
       // rngmultitypid is newer than some servers: read through the row's JSON.
       " UNION ALL SELECT 't', g.rngsubtype, 'range' FROM pg_catalog.pg_range g WHERE r.kind = 't' AND "
       "(g.rngtypid = r.oid OR (pg_catalog.to_jsonb(g) ->> 'rngmultitypid')::oid = r.oid) AND g.rngsubtype >= 16384"
       " UNION ALL SELECT 'p', x.f, 'range' FROM pg_catalog.pg_range g CROSS JOIN LATERAL (SELECT "
       "g.rngcanonical::oid UNION ALL SELECT g.rngsubdiff::oid UNION ALL SELECT ap.amproc::oid FROM "
       "pg_catalog.pg_opclass oc JOIN pg_catalog.pg_amproc ap ON ap.amprocfamily = oc.opcfamily WHERE "
       "oc.oid = g.rngsubopc) x(f) WHERE r.kind = 't' AND (g.rngtypid = r.oid OR (pg_catalog.to_jsonb(g) ->> "
       "'rngmultitypid')::oid = r.oid) AND x.f >= 16384";
  // Only the user's objects lead further: the server's own use the server's own.
  q += ") e(kind, oid, edge) WHERE r.oid >= 16384)";
  // The stored definitions, as the server prints them, for the built-in
  // functions they call (the catalogue records no dependency on those).
  // The facts below are read object by object (OFFSET 0 keeps each a look-up
  // by oid: the planner's guess of the reach's size is far too large).
  q += ", objects AS (SELECT DISTINCT kind, oid FROM reach)"
       ", texts(kind, oid, body) AS ("
       "SELECT 'r'::text, c.oid, pg_catalog.pg_get_viewdef(c.oid) FROM objects x JOIN pg_catalog.pg_class c ON "
       "x.kind = 'r' AND c.oid = x.oid AND c.relkind = 'v'"
       " UNION ALL SELECT 'r', c.oid, pg_catalog.pg_get_expr(pol.polqual, pol.polrelid) FROM objects x JOIN "
       "pg_catalog.pg_class c ON x.kind = 'r' AND c.oid = x.oid AND c.relrowsecurity JOIN pg_catalog.pg_policy pol ON "
       "pol.polrelid = c.oid AND pol.polcmd IN ('r', '*')"
       " UNION ALL SELECT 't', con.contypid, pg_catalog.pg_get_constraintdef(con.oid) FROM objects x JOIN "
       "pg_catalog.pg_constraint con ON x.kind = 't' AND con.contypid = x.oid"
       " UNION ALL SELECT 'p', p.oid, pg_catalog.pg_get_functiondef(p.oid) FROM objects x JOIN pg_catalog.pg_proc p ON "
       "x.kind = 'p' AND p.oid = x.oid AND p.oid >= 16384 AND p.prokind = 'f' AND (p.pronargdefaults > 0 OR "
       "pg_catalog.to_jsonb(p) ->> 'prosqlbody' IS NOT NULL))"
       ", calls AS (SELECT DISTINCT 'p'::text AS kind, p.oid, t.kind AS pkind, t.oid AS poid FROM texts t CROSS JOIN "
       "LATERAL pg_catalog.regexp_matches(t.body, " + pg_text_literal(R"~((?:"([^"]+)"|([a-z_][a-z0-9_$]*))\s*\()~") + ", 'g') m JOIN "
       "pg_catalog.pg_proc p ON p.proname = COALESCE(m[1], m[2]) AND p.oid < 16384)";
  q += " SELECT 'e'::text, kind, oid::text, pkind, poid::text, edge, NULL::text, NULL::text, NULL::text, NULL::text, "
       "NULL::text, NULL::text FROM reach"
       " UNION ALL SELECT 'e', kind, oid::text, pkind, poid::text, 'calls', NULL, NULL, NULL, NULL, NULL, NULL FROM calls"
       " UNION ALL SELECT 'f', 'p', p.oid::text, NULL, NULL, NULL, p.proname::text, n.nspname::text, "
       "p.provolatile::text || p.prokind::text || CASE WHEN pg_catalog.to_jsonb(p) ->> 'prosqlbody' IS NULL THEN '-' "
       "ELSE 'b' END, l.lanname::text, CASE WHEN p.oid >= 16384 AND l.lanname = 'sql' THEN p.prosrc END, NULL FROM "
       "(SELECT oid FROM objects WHERE kind = 'p' UNION SELECT oid FROM calls) x CROSS JOIN LATERAL (SELECT * FROM "
       "pg_catalog.pg_proc p WHERE p.oid = x.oid OFFSET 0) p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
       "JOIN pg_catalog.pg_language l ON l.oid = p.prolang"
       " UNION ALL SELECT 'f', 'r', c.oid::text, NULL, NULL, NULL, c.relname::text, n.nspname::text, "
       "c.relkind::text || CASE WHEN am.amhandler >= 16384 THEN 'a' ELSE '-' END, NULL, CASE WHEN c.relkind = 'v' "
       "THEN pg_catalog.pg_get_viewdef(c.oid) END, (SELECT pg_catalog.array_to_json(pg_catalog.array_agg(a.attname))::text "
       "FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped) FROM objects x "
       "CROSS JOIN LATERAL (SELECT * FROM pg_catalog.pg_class c WHERE x.kind = 'r' AND c.oid = x.oid OFFSET 0) c "
       "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_catalog.pg_am am ON am.oid = c.relam"
       " UNION ALL SELECT 'f', 't', t.oid::text, NULL, NULL, NULL, t.typname::text, n.nspname::text, t.typtype::text, "
       "NULL, NULL, NULL FROM objects x CROSS JOIN LATERAL (SELECT * FROM pg_catalog.pg_type t WHERE x.kind = 't' AND "
       "t.oid = x.oid OFFSET 0) t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace"
       " UNION ALL SELECT 'f', 'o', o.oid::text, NULL, NULL, NULL, o.oprname::text, n.nspname::text, '', NULL, "
       "pg_catalog.format_type(o.oprleft, NULL) || ', ' || pg_catalog.format_type(o.oprright, NULL), NULL FROM objects x "
       "CROSS JOIN LATERAL (SELECT * FROM pg_catalog.pg_operator o WHERE x.kind = 'o' AND o.oid = x.oid OFFSET 0) o "
       "JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace";
  return q;
}

}  // namespace

std::string pg_reach_sql(const ReachSeeds& s) {
  return pg_reach_text(text_array(s.functions), text_array(s.fields), text_array(s.operators), text_array(s.words));
}

CatalogueQuestion pg_reach_question(const ReachSeeds& s) {
  CatalogueQuestion out;
  out.sql = pg_reach_text("$1::text[]", "$2::text[]", "$3::text[]", "$4::text[]");
  out.params = {pg_array_value(s.functions), pg_array_value(s.fields), pg_array_value(s.operators),
                pg_array_value(s.words)};
  out.literal = pg_reach_sql(s);
  return out;
}

std::optional<PgReach> read_pg_reach(const std::vector<std::vector<json>>& rows) {
  PgReach out;
  auto kind_of = [](const json& cell) -> std::optional<char> {
    const std::string text = cell_text(cell);
    if (text.size() != 1 || std::string_view("prto").find(text[0]) == std::string_view::npos) return std::nullopt;
    return text[0];
  };
  for (const auto& row : rows) {
    if (row.size() < 12) return std::nullopt;
    const auto kind = kind_of(row[1]);
    const auto oid = cell_oid(row[2]);
    if (!kind || !oid) return std::nullopt;
    const std::string type = cell_text(row[0]);
    if (type == "e") {
      PgReachEdge edge;
      edge.object = {*kind, *oid};
      edge.edge = cell_text(row[5]);
      if (edge.edge != "named") {
        const auto parent_kind = kind_of(row[3]);
        const auto parent_oid = cell_oid(row[4]);
        if (!parent_kind || !parent_oid) return std::nullopt;
        edge.parent = {*parent_kind, *parent_oid};
      }
      out.edges.push_back(std::move(edge));
    } else if (type == "f") {
      PgReachObject object;
      object.kind = *kind;
      object.oid = *oid;
      object.name = cell_text(row[6]);
      object.schema = cell_text(row[7]);
      object.flags = cell_text(row[8]);
      object.language = cell_text(row[9]);
      object.body = cell_text(row[10]);
      if (!row[11].is_null()) {
        const json names = json::parse(cell_text(row[11]), nullptr, false);
        if (names.is_array()) {
          for (const auto& n : names) {
            if (n.is_string()) object.columns.push_back(n.get<std::string>());
          }
        }
      }
      out.objects[{*kind, *oid}] = std::move(object);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

namespace {

using Key = std::pair<char, unsigned long>;

std::string shown_name(const PgReachObject& o) { return (o.schema.empty() ? "" : o.schema + ".") + o.name; }

std::string described(const PgReach& reach, const Key& key) {
  const auto it = reach.objects.find(key);
  if (it == reach.objects.end()) return "an object of the catalogue (" + std::to_string(key.second) + ")";
  const PgReachObject& o = it->second;
  const char flag = o.flags.empty() ? ' ' : o.flags[0];
  switch (o.kind) {
    case 'p': return std::string(o.flags.size() > 1 && o.flags[1] == 'a' ? "aggregate " : "function ") + shown_name(o);
    case 'r':
      switch (flag) {
        case 'v': return "view " + shown_name(o);
        case 'm': return "materialized view " + shown_name(o);
        case 'f': return "foreign table " + shown_name(o);
        case 'p': return "partitioned table " + shown_name(o);
        default: return "table " + shown_name(o);
      }
    case 't':
      switch (flag) {
        case 'd': return "domain " + shown_name(o);
        case 'r': return "range type " + shown_name(o);
        case 'c': return "composite type " + shown_name(o);
        case 'e': return "enum type " + shown_name(o);
        default: return "type " + shown_name(o);
      }
    default: return "operator " + shown_name(o) + " (" + o.body + ")";
  }
}

std::string edge_phrase(const std::string& edge) {
  if (edge == "view") return "in the definition of";
  if (edge == "policy") return "in a row-level security policy of";
  if (edge == "check") return "in a check of";
  if (edge == "uses") return "used by";
  if (edge == "column") return "the type of a column of";
  if (edge == "child") return "a partition or child of";
  if (edge == "index") return "run for an index of";
  if (edge == "aggregate") return "a support function of";
  if (edge == "support") return "the planner support function of";
  if (edge == "cast") return "a cast of";
  if (edge == "opclass") return "an operator class function of";
  if (edge == "calls") return "called in";
  return "part of";  // operator, type, range
}

// How the statement reaches `key`: the links up to a name of the statement,
// the shortest way.
std::string chain_to(const PgReach& reach, const Key& key) {
  std::map<Key, std::pair<Key, std::string>> parent;
  std::set<Key> seen;
  std::deque<Key> queue;
  for (const auto& e : reach.edges) {
    if (e.edge == "named" && seen.insert(e.object).second) queue.push_back(e.object);
  }
  while (!queue.empty()) {
    const Key at = queue.front();
    queue.pop_front();
    for (const auto& e : reach.edges) {
      if (e.edge == "named" || e.parent != at || !seen.insert(e.object).second) continue;
      parent[e.object] = {at, e.edge};
      queue.push_back(e.object);
    }
  }
  std::string out;
  for (Key at = key; parent.contains(at);) {
    const auto& [up, edge] = parent.at(at);
    out += (out.empty() ? "" : ", ") + edge_phrase(edge) + " " + described(reach, up);
    at = up;
  }
  return out;
}

}  // namespace

ReachJudgement judge_pg_reach(const PgReach& reach, bool named_rule) {
  ReachJudgement out;
  auto refuse = [&](const Key& key, std::string why) {
    const std::string chain = chain_to(reach, key);
    out.refusal = std::move(why) + (chain.empty() ? "" : "; the statement reaches it as " + chain);
  };
  // Every edge's object must be described: what the question could not
  // describe is not judged, and refuses.
  for (const auto& e : reach.edges) {
    if (!reach.objects.contains(e.object)) {
      refuse(e.object, "an object of the catalogue (" + std::to_string(e.object.second) + ") could not be read");
      return out;
    }
  }
  for (const auto& [key, o] : reach.objects) {
    if (o.kind == 'p') {
      PgFunctionEntry entry;
      entry.name = o.name;
      entry.schema = o.schema;
      entry.volatility = o.flags.size() > 0 ? o.flags[0] : 'v';
      entry.kind = o.flags.size() > 1 ? o.flags[1] : 'f';
      entry.sql_body = o.flags.size() > 2 && o.flags[2] == 'b';
      entry.built_in = o.built_in();
      entry.language = o.language;
      entry.source = o.body;
      if (auto why = pg_function_refusal(entry)) {
        refuse(key, std::move(*why));
        return out;
      }
      if (named_rule && is_blocked_function(ParserDialect::Postgresql, ascii_lower_name(o.name))) {
        refuse(key, "function '" + shown_name(o) + "' is blocked: a side effect or a risk of tying up the server");
        return out;
      }
      if (!entry.built_in && entry.kind == 'f' && !entry.sql_body) out.bodies.push_back(o.body);
    } else if (o.kind == 'r' && !o.built_in()) {
      const char relkind = o.flags.empty() ? ' ' : o.flags[0];
      if (relkind == 'f') {
        refuse(key, "foreign table " + shown_name(o) +
                        " is read through a foreign-data wrapper, which can reach another server or run a program");
        return out;
      }
      if (o.flags.size() > 1 && o.flags[1] == 'a') {
        refuse(key, described(reach, key) + " is stored through an access method of an extension");
        return out;
      }
      if (relkind == 'v') out.views.push_back(o.body);
      if (std::any_of(o.columns.begin(), o.columns.end(), [](const std::string& c) { return is_secret_column_name(c); })) {
        out.secret_relations.insert(o.name);
      }
    }
  }
  return out;
}

std::string my_reach_sql(const ReachSeeds& seeds) {
  // A qualified name in its own schema. An unqualified one in any schema of
  // the user's (where it runs, a tab's USE may have chosen another database
  // than the one asked from) or the current one, not in the server's own
  // schemas, whose views this login may not be able to read.
  auto where = [](std::string_view schema_column, std::string_view name_column, const std::vector<std::string>& names,
                  const std::vector<std::pair<std::string, std::string>>& qualified) {
    std::vector<std::string> parts;
    if (!names.empty()) {
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + my_text_literal(ascii_lower_name(n));
      const std::string schema(schema_column);
      parts.push_back("(" + schema + " = DATABASE() OR LOWER(" + schema +
                      ") NOT IN ('sys', 'mysql', 'information_schema', 'performance_schema')) AND LOWER(" +
                      std::string(name_column) + ") IN (" + list + ")");
    }
    if (!qualified.empty()) {
      std::string list;
      for (const auto& [schema, name] : qualified) {
        list += (list.empty() ? "(" : ", (") + my_text_literal(ascii_lower_name(schema)) + ", " +
                my_text_literal(ascii_lower_name(name)) + ")";
      }
      parts.push_back("(LOWER(" + std::string(schema_column) + "), LOWER(" + std::string(name_column) + ")) IN (" +
                      list + ")");
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "(" : " OR (") + p + ")";
    return out;
  };
  std::vector<std::string> parts;
  if (!seeds.functions.empty() || !seeds.qualified_functions.empty()) {
    parts.push_back("SELECT 'f', ROUTINE_SCHEMA, ROUTINE_NAME, NULL FROM information_schema.ROUTINES WHERE "
                    "ROUTINE_TYPE = 'FUNCTION' AND (" +
                    where("ROUTINE_SCHEMA", "ROUTINE_NAME", seeds.functions, seeds.qualified_functions) + ")");
  }
  if (!seeds.words.empty() || !seeds.qualified_words.empty()) {
    parts.push_back("SELECT 'v', TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE " +
                    where("TABLE_SCHEMA", "TABLE_NAME", seeds.words, seeds.qualified_words));
  }
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " UNION ALL ") + part;
  return out;
}

std::string my_loadable_function_lookup_sql(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + my_text_literal(n);
  return "SELECT name FROM mysql.func WHERE LOWER(name) IN (" + list + ")";
}

std::string my_builtin_function_list_sql(const std::vector<std::string>& names) {
  // Keywords too: a word such as IN or VALUES also stands before "(".
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + my_text_literal(n);
  return "SELECT LOWER(FUNCTION) FROM information_schema.SQL_FUNCTIONS WHERE LOWER(FUNCTION) IN (" + list +
         ") UNION SELECT LOWER(WORD) FROM information_schema.KEYWORDS WHERE LOWER(WORD) IN (" + list + ")";
}

}  // namespace korvanest::sql
