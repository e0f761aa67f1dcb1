/*
 * Writes group trees as compact JSON and reads the group fields the front end sends. Output goes
 * into one string: each node opens an ObjectWriter over it, adds its own fields, then its
 * connections, and recurses for its child groups. Input is driven by a table of named field
 * readers that read_record applies to the given JsonReader.
 */
#include "domain/connection/connection_group.hpp"

#include "domain/connection/json_writer.hpp"
#include "domain/connection/record_reader.hpp"

namespace korvanest::domain::connection {
namespace {

using F = GroupFormData;
using R = JsonReader;

// Row order is part of the format: a form sent as an array supplies its values in this order, so
// moving a row changes what a position means.
const RecordSpec<F, 6> kFormSpec{
    "struct GroupFormData",
    "struct GroupFormData with 6 elements",
    6,
    {{
        {"name", [](R& r, F& f) { f.name = r.read_string(); }, true},
        {"description", [](R& r, F& f) { read_optional_text(r, f.description); }},
        {"parentId", [](R& r, F& f) { read_optional_text(r, f.parent_id); }},
        {"color", [](R& r, F& f) { read_optional_text(r, f.color); }},
        {"icon", [](R& r, F& f) { read_optional_text(r, f.icon); }},
        {"order", [](R& r, F& f) { read_optional_i32(r, f.order); }},
    }},
};

}  // namespace

void serialize_connection_group(const ConnectionGroupNode& g, std::string& out) {
  ObjectWriter w(out);
  w.text("id", g.id.str());
  w.text("name", g.name);
  w.optional_text("description", g.description);
  w.optional_text("color", g.color);
  w.optional_text("icon", g.icon);
  w.boolean("expanded", g.expanded);
  if (g.parent_id) w.text("parentId", g.parent_id->str());
  w.signed_number("order", g.order);
  w.text("createdAt", format_datetime_rfc3339(g.created_at));
  w.text("updatedAt", format_datetime_rfc3339(g.updated_at));
  w.key("connections");
  // The list is appended to out directly, between the writer's entries, so its brackets and commas
  // are handled here.
  out += '[';
  for (std::size_t i = 0; i < g.connections.size(); ++i) {
    if (i > 0) out += ',';
    serialize_saved_connection(g.connections[i], out);
  }
  out += ']';
  // An absent list omits the key, while a present but empty one writes "children":[].
  if (g.children) {
    w.key("children");
    out += '[';
    for (std::size_t i = 0; i < g.children->size(); ++i) {
      if (i > 0) out += ',';
      serialize_connection_group((*g.children)[i], out);
    }
    out += ']';
  }
  w.close();
}

std::string serialize_connection_group(const ConnectionGroupNode& group) {
  std::string out;
  serialize_connection_group(group, out);
  return out;
}

std::string serialize_connection_groups(const std::vector<ConnectionGroupNode>& groups) {
  std::string out = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += ',';
    serialize_connection_group(groups[i], out);
  }
  out += ']';
  return out;
}

GroupFormData read_group_form_data(JsonReader& reader) { return read_record(reader, kFormSpec); }

}  // namespace korvanest::domain::connection
