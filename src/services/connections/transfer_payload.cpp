/*
 * Converts the export payload to compact JSON and back. Reading is driven by record tables that
 * pair each member name with a small reader function, nested from the payload down to tags and
 * groups; writing appends straight to one shared string through ObjectWriter. Connections are read
 * in two stages: parsing the payload keeps them as raw JSON values, and each is turned into a
 * typed record by a separate call. A member added to a record has to be added to both its table
 * and its write function, or it is lost on the way.
 */
#include "services/connections/transfer_payload.hpp"

#include "domain/connection/database_type_json.hpp"
#include "domain/connection/json_reader.hpp"
#include "domain/connection/json_writer.hpp"
#include "domain/connection/record_reader.hpp"

namespace korvanest::services::connections {
namespace {

using domain::connection::JsonError;
using domain::connection::JsonReader;
using domain::connection::ObjectWriter;
using domain::connection::read_optional_text;
using domain::connection::RecordSpec;
using R = JsonReader;

using T = ExportedTag;
const RecordSpec<T, 3> kTagSpec{
    "struct ExportedTag",
    "struct ExportedTag with 3 elements",
    3,
    {{
        {"id", [](R& r, T& t) { t.id = r.read_string(); }, true},
        {"label", [](R& r, T& t) { t.label = r.read_string(); }, true},
        {"color", [](R& r, T& t) { t.color = r.read_string(); }, true},
    }},
};

using G = ExportedGroup;
// The optional texts and "parentId" are stored without being compared with other groups, so a
// parent that is not in the list passes here.
const RecordSpec<G, 7> kGroupSpec{
    "struct ExportedGroup",
    "struct ExportedGroup with 7 elements",
    7,
    {{
        {"id", [](R& r, G& g) { g.id = r.read_string(); }, true},
        {"name", [](R& r, G& g) { g.name = r.read_string(); }, true},
        {"description", [](R& r, G& g) { read_optional_text(r, g.description); }},
        {"color", [](R& r, G& g) { read_optional_text(r, g.color); }},
        {"icon", [](R& r, G& g) { read_optional_text(r, g.icon); }},
        {"parentId", [](R& r, G& g) { read_optional_text(r, g.parent_id); }},
        {"order", [](R& r, G& g) { g.order = domain::connection::read_i32(r); }, true},
    }},
};

using C = ExportedConnectionWire;
// Name, type and config read into optionals, and null leaves them unset instead of failing.
// Whoever uses the record has to check them before relying on them.
const RecordSpec<C, 9> kConnectionSpec{
    "struct ExportedConnectionWire",
    "struct ExportedConnectionWire with 9 elements",
    9,
    {{
        {"name", [](R& r, C& c) { read_optional_text(r, c.name); }},
        {"type",
         [](R& r, C& c) {
           if (r.take_null()) {
             c.type.reset();
           } else {
             c.type = domain::connection::read_database_type(r);
           }
         }},
        {"config",
         [](R& r, C& c) { domain::connection::read_optional_record(r, c.config, domain::connection::read_connection_config); }},
        {"groupId", [](R& r, C& c) { read_optional_text(r, c.group_id); }},
        {"tags",
         [](R& r, C& c) {
           // Null gives no list, while [] gives an empty one. write_connection keeps the two
           // apart: it leaves the member out for the first and writes it for the second.
           if (r.take_null()) {
             c.tags.reset();
           } else {
             c.tags = domain::connection::read_text_list(r);
           }
         }},
        {"color", [](R& r, C& c) { read_optional_text(r, c.color); }},
        {"icon", [](R& r, C& c) { read_optional_text(r, c.icon); }},
        {"favorite", [](R& r, C& c) { c.favorite = r.read_bool(); }},
        {"notes", [](R& r, C& c) { read_optional_text(r, c.notes); }},
    }},
};

// Null gives an empty list, the same as an absent member. The null has to be taken before
// begin_seq, which starts reading an array.
template <typename Record, std::size_t N>
std::vector<Record> read_list_or_empty(JsonReader& r, const RecordSpec<Record, N>& spec) {
  std::vector<Record> out;
  if (r.take_null()) return out;
  r.begin_seq();
  while (r.next_element()) out.push_back(domain::connection::read_record(r, spec));
  r.end_array();
  return out;
}

using P = ImportPayload;
const RecordSpec<P, 3> kPayloadSpec{
    "struct ImportPayload",
    "struct ImportPayload with 3 elements",
    3,
    {{
        {"tags", [](R& r, P& p) { p.tags = read_list_or_empty(r, kTagSpec); }},
        {"groups", [](R& r, P& p) { p.groups = read_list_or_empty(r, kGroupSpec); }},
        {"connections",
         [](R& r, P& p) {
           // Each element is kept as a raw value, so a wrong type inside one connection does not
           // fail the payload here. Unlike tags and groups, this list has no branch for null.
           r.begin_seq();
           while (r.next_element()) p.connections.push_back(r.read_value());
           r.end_array();
         },
         true},
    }},
};

void write_tag(std::string& out, const ExportedTag& t) {
  ObjectWriter w(out);
  w.text("id", t.id);
  w.text("label", t.label);
  w.text("color", t.color);
  w.close();
}

void write_group(std::string& out, const ExportedGroup& g) {
  ObjectWriter w(out);
  w.text("id", g.id);
  w.text("name", g.name);
  w.optional_text("description", g.description);
  w.optional_text("color", g.color);
  w.optional_text("icon", g.icon);
  w.optional_text("parentId", g.parent_id);
  w.signed_number("order", g.order);
  w.close();
}

// Unset type, config and tags are left out rather than written as null. key() writes the member
// name and returns the output string, to which the value writers then append.
void write_connection(std::string& out, const ExportedConnectionWire& c) {
  ObjectWriter w(out);
  w.optional_text("name", c.name);
  if (c.type) domain::connection::write_database_type(w.key("type"), *c.type);
  if (c.config) domain::connection::serialize_connection_config(*c.config, w.key("config"));
  w.optional_text("groupId", c.group_id);
  if (c.tags) w.text_list("tags", *c.tags);
  w.optional_text("color", c.color);
  w.optional_text("icon", c.icon);
  w.boolean("favorite", c.favorite);
  w.optional_text("notes", c.notes);
  w.close();
}

// Writes the array by hand into the writer's own string: the callback appends one whole item, and
// the comma goes before each item but the first. An empty list becomes [].
template <typename Item, typename Write>
void write_list(ObjectWriter& w, std::string_view key, const std::vector<Item>& items, Write write) {
  std::string& out = w.key(key);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write(out, items[i]);
  }
  out += ']';
}

}  // namespace

std::string serialize_export_payload(const ExportPayload& payload) {
  std::string out;
  ObjectWriter w(out);
  write_list(w, "tags", payload.tags, write_tag);
  write_list(w, "groups", payload.groups, write_group);
  write_list(w, "connections", payload.connections, write_connection);
  // The object has to be closed before the string is returned, as the writer works on that same
  // string.
  w.close();
  return out;
}

// Turns just JsonError into the AppError; other exceptions pass through. Syntax errors anywhere in
// the text fail the whole payload, connections included.
ImportPayload parse_import_payload(std::string_view text) {
  try {
    return domain::connection::read_json_text(
        text, [](JsonReader& r) { return domain::connection::read_record(r, kPayloadSpec); });
  } catch (const JsonError&) {
    throw AppError::from_message(ErrorCode::ENC_005, "export payload is corrupted");
  }
}

// Runs the record table over a value that is already parsed. JsonError is not translated here, so
// the caller can drop this one connection and go on with the next.
ExportedConnectionWire read_exported_connection(const json& element) {
  return domain::connection::read_json_value(
      element, [](JsonReader& r) { return domain::connection::read_record(r, kConnectionSpec); });
}

}  // namespace korvanest::services::connections
