/*
 * Reads the connection form, the patch and the tag form from JSON by table. Each RecordSpec pairs
 * a JSON key with a small function that reads the value into its struct member, and read_record
 * applies the table to the reader. The functions that take a json value hand it to the matching
 * reader function, so both ways in follow the same table.
 */
#include "repositories/connection/connection_form.hpp"

#include "domain/connection/database_type_json.hpp"
#include "domain/connection/record_reader.hpp"

namespace korvanest::repositories::connection {
namespace {

using domain::connection::read_optional_bool;
using domain::connection::read_optional_text;
using domain::connection::RecordSpec;
using R = JsonReader;

// Null unsets the list, while [] gives a list that is set but empty. The difference matters for a
// patch, where an unset list keeps the stored tags and an empty one replaces them.
void read_optional_text_list(R& r, std::optional<std::vector<std::string>>& out) {
  if (r.take_null()) {
    out.reset();
  } else {
    out = domain::connection::read_text_list(r);
  }
}

using F = ConnectionFormData;
// A true at the end of a row marks a required key, and the 3 above the rows equals the number of
// such rows. Adding a field means changing the template count, the "10 elements" text and, for a
// required one, that number as well.
const RecordSpec<F, 10> kFormSpec{
    "struct ConnectionFormData",
    "struct ConnectionFormData with 10 elements",
    3,
    {{
        {"name", [](R& r, F& f) { f.name = r.read_string(); }, true},
        {"type", [](R& r, F& f) { f.database_type = domain::connection::read_database_type(r); }, true},
        {"config", [](R& r, F& f) { f.config = domain::connection::read_connection_config(r); }, true},
        {"groupId", [](R& r, F& f) { read_optional_text(r, f.group_id); }},
        {"color", [](R& r, F& f) { read_optional_text(r, f.color); }},
        {"icon", [](R& r, F& f) { read_optional_text(r, f.icon); }},
        {"favorite", [](R& r, F& f) { read_optional_bool(r, f.favorite); }},
        {"readOnly", [](R& r, F& f) { read_optional_bool(r, f.read_only); }},
        {"notes", [](R& r, F& f) { read_optional_text(r, f.notes); }},
        {"tags", [](R& r, F& f) { read_optional_text_list(r, f.tags); }},
    }},
};

using P = ConnectionPatchData;
// No key is required, so an empty object is a valid patch that changes nothing. Type, config and
// group have no row here, so a patch cannot carry them.
const RecordSpec<P, 7> kPatchSpec{
    "struct ConnectionPatchData",
    "struct ConnectionPatchData with 7 elements",
    0,
    {{
        {"name", [](R& r, P& p) { read_optional_text(r, p.name); }},
        {"color", [](R& r, P& p) { read_optional_text(r, p.color); }},
        {"icon", [](R& r, P& p) { read_optional_text(r, p.icon); }},
        {"favorite", [](R& r, P& p) { read_optional_bool(r, p.favorite); }},
        {"readOnly", [](R& r, P& p) { read_optional_bool(r, p.read_only); }},
        {"notes", [](R& r, P& p) { read_optional_text(r, p.notes); }},
        {"tags", [](R& r, P& p) { read_optional_text_list(r, p.tags); }},
    }},
};

using T = ConnectionTagFormData;
// Both keys are required and use read_string, not read_optional_text as the optional texts above
// do.
const RecordSpec<T, 2> kTagSpec{
    "struct ConnectionTagFormData",
    "struct ConnectionTagFormData with 2 elements",
    2,
    {{
        {"label", [](R& r, T& t) { t.label = r.read_string(); }, true},
        {"color", [](R& r, T& t) { t.color = r.read_string(); }, true},
    }},
};

}  // namespace

ConnectionFormData read_connection_form(JsonReader& reader) { return domain::connection::read_record(reader, kFormSpec); }

ConnectionPatchData read_connection_patch(JsonReader& reader) {
  return domain::connection::read_record(reader, kPatchSpec);
}

ConnectionTagFormData read_connection_tag_form(JsonReader& reader) {
  return domain::connection::read_record(reader, kTagSpec);
}

// Passes read_connection_form itself as the reader, so a rule changed in kFormSpec holds for
// parsed values too.
ConnectionFormData connection_form_from_value(const json& value) {
  return domain::connection::read_json_value(value, read_connection_form);
}

ConnectionPatchData connection_patch_from_value(const json& value) {
  return domain::connection::read_json_value(value, read_connection_patch);
}

ConnectionTagFormData connection_tag_form_from_value(const json& value) {
  return domain::connection::read_json_value(value, read_connection_tag_form);
}

}  // namespace korvanest::repositories::connection
