/*
 * Reads the JSON arguments for creating and updating saved queries and folders into typed records.
 * An entry point hands its value to the shared JSON reader together with a table that pairs field
 * names with small functions storing into the record. The tables decide which fields must be
 * present and which may be null. Members left unset travel on to the service, which takes them as
 * a default when creating and as "keep" when updating.
 */
#include "services/queries/saved_query_forms.hpp"

#include "domain/connection/record_reader.hpp"

namespace korvanest::services::queries {
namespace {

namespace dc = domain::connection;
using R = dc::JsonReader;

// The result is cast straight to the enum, so the name table must list the languages in the enum's
// order.
QueryLanguage read_language(R& r) { return static_cast<QueryLanguage>(r.read_enum(kQueryLanguageNames)); }

// Adds null handling to a reader that has none of its own; it serves the language and the tags of
// an update. A null is consumed and clears the member, otherwise read supplies the value.
template <class T, class Read>
void optional_of(R& r, std::optional<T>& out, Read read) {
  if (r.take_null()) out.reset();
  else out = read(r);
}

using F = QueryFormData;
// The size 7 must match the number of entries. The closing true marks a field as required. The
// language and tags use the plain readers here, without the null handling that the update table
// adds; a missing language leaves the record's default, Sql.
const dc::RecordSpec<F, 7> kFormSpec{
    "struct QueryFormData",
    "struct QueryFormData with 7 elements",
    2,
    {{
        {"name", [](R& r, F& f) { f.name = r.read_string(); }, true},
        {"query", [](R& r, F& f) { f.query = r.read_string(); }, true},
        {"queryLanguage", [](R& r, F& f) { f.language = read_language(r); }},
        {"description", [](R& r, F& f) { dc::read_optional_text(r, f.description); }},
        {"folderId", [](R& r, F& f) { dc::read_optional_text(r, f.folder_id); }},
        {"position", [](R& r, F& f) { dc::read_optional_i32(r, f.position); }},
        {"tags", [](R& r, F& f) { f.tags = dc::read_text_list(r); }},
    }},
};

using U = QueryUpdateData;
// No field is marked as required, and every entry accepts null. A null and a missing field both
// leave the member unset, so an update cannot tell them apart.
const dc::RecordSpec<U, 7> kUpdateSpec{
    "struct QueryUpdateData",
    "struct QueryUpdateData with 7 elements",
    0,
    {{
        {"name", [](R& r, U& u) { dc::read_optional_text(r, u.name); }},
        {"query", [](R& r, U& u) { dc::read_optional_text(r, u.query); }},
        {"queryLanguage", [](R& r, U& u) { optional_of(r, u.language, read_language); }},
        {"description", [](R& r, U& u) { dc::read_optional_text(r, u.description); }},
        {"folderId", [](R& r, U& u) { dc::read_optional_text(r, u.folder_id); }},
        {"position", [](R& r, U& u) { dc::read_optional_i32(r, u.position); }},
        {"tags", [](R& r, U& u) { optional_of(r, u.tags, dc::read_text_list); }},
    }},
};

using D = QueryFolderData;
// Lists the folder fields once for both tables below, which differ only in whether the name is
// required. A field added here also changes the count of 8 in both tables and in their texts.
#define KORVANEST_FOLDER_FIELDS(name_required)                                             \
  {{                                                                                       \
      {"name", [](R& r, D& d) { dc::read_optional_text(r, d.name); }, name_required},      \
      {"parentId", [](R& r, D& d) { dc::read_optional_text(r, d.parent_id); }},            \
      {"connectionId", [](R& r, D& d) { dc::read_optional_text(r, d.connection_id); }},    \
      {"position", [](R& r, D& d) { dc::read_optional_i32(r, d.position); }},              \
      {"expanded", [](R& r, D& d) { dc::read_optional_bool(r, d.expanded); }},             \
      {"description", [](R& r, D& d) { dc::read_optional_text(r, d.description); }},       \
      {"color", [](R& r, D& d) { dc::read_optional_text(r, d.color); }},                   \
      {"icon", [](R& r, D& d) { dc::read_optional_text(r, d.icon); }},                     \
  }}
// The name is read as optional text even though it is required, because both tables fill the same
// record; folder_form_from_value therefore tests for null itself.
const dc::RecordSpec<D, 8> kFolderFormSpec{"struct QueryFolderFormData", "struct QueryFolderFormData with 8 elements",
                                           8, KORVANEST_FOLDER_FIELDS(true)};
const dc::RecordSpec<D, 8> kFolderUpdateSpec{"struct QueryFolderUpdateData",
                                             "struct QueryFolderUpdateData with 8 elements", 8,
                                             KORVANEST_FOLDER_FIELDS(false)};
#undef KORVANEST_FOLDER_FIELDS

}  // namespace

QueryFormData query_form_from_value(const json& value) {
  return dc::read_json_value(value, [](R& r) { return dc::read_record(r, kFormSpec); });
}

QueryUpdateData query_update_from_value(const json& value) {
  return dc::read_json_value(value, [](R& r) { return dc::read_record(r, kUpdateSpec); });
}

QueryFolderData folder_form_from_value(const json& value) {
  return dc::read_json_value(value, [](R& r) {
    QueryFolderData d = dc::read_record(r, kFolderFormSpec);
    // The required flag covers a missing name, but a null one is accepted by the field's reader
    // and leaves the member unset. This test refuses {"name": null}, and it stands inside the
    // lambda because it needs the reader to report the failure.
    if (!d.name) r.fail("invalid type: null, expected a string");
    return d;
  });
}

// A name that is missing or null is accepted here and stays unset, which update_folder takes as
// keeping the stored one.
QueryFolderData folder_update_from_value(const json& value) {
  return dc::read_json_value(value, [](R& r) { return dc::read_record(r, kFolderUpdateSpec); });
}

}  // namespace korvanest::services::queries
