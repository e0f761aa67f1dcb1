/*
 * Packs stored connections with groups and tags into a password-encrypted envelope, and merges
 * such an envelope back into the store. Export reads all three lists, selects by scope, and writes
 * the file with its local ids. Import opens the envelope, then settles tags, then groups, then
 * connections, because each connection refers to tags and groups by file id. An ImportState
 * carries the file-to-local id maps, the known names and the running result through these steps. A
 * tag, group or connection that can't be saved becomes a warning and the import continues, so an
 * import can succeed in part.
 */
#include "services/connections/connection_transfer.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "support/utf8.hpp"
#include "services/connections/transfer_envelope.hpp"
#include "services/connections/transfer_payload.hpp"

namespace korvanest::services::connections {
namespace {

AppError message_error(ErrorCode code, std::string message) { return AppError::from_message(code, std::move(message)); }

// Prefers the AppError's own message; any other exception falls back to what(). The import
// warnings embed this text.
std::string error_message(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->message();
  return e.what();
}

// ---- export ----------------------------------------------------------------

// The group and every group below it; a loop of parent links ends the walk.
std::unordered_set<std::string> collect_group_subtree(const std::vector<ConnectionGroupNode>& groups,
                                                      const std::string& root) {
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& g : groups) {
    if (g.parent_id) children[g.parent_id->str()].push_back(g.id.str());
  }
  // The set is both the answer and the visited mark. It holds the root from the start, even if no
  // group has that id, so a caller that needs a real group must check first.
  std::unordered_set<std::string> set{root};
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string id = std::move(pending.back());
    pending.pop_back();
    for (const auto& child : children[id]) {
      // Only a first insertion is queued. With A above B and B above A, starting at A queues B,
      // then finds A already present and stops.
      if (set.insert(child).second) pending.push_back(child);
    }
  }
  return set;
}

// The start group and the chain of parents above it. For C under B under A, starting at C gives
// {C, B, A}. A repeated id ends a loop, and a parent id with no matching group ends the walk after
// being added; export filters the stored groups by this set, so such an id writes nothing.
std::unordered_set<std::string> collect_group_ancestors(const std::vector<ConnectionGroupNode>& groups,
                                                        const std::string& start) {
  std::unordered_map<std::string, const ConnectionGroupNode*> by_id;
  for (const auto& g : groups) by_id.emplace(g.id.str(), &g);
  std::unordered_set<std::string> set;
  std::string current = start;
  for (;;) {
    if (!set.insert(current).second) break;
    const auto it = by_id.find(current);
    if (it == by_id.end() || !it->second->parent_id) break;
    current = it->second->parent_id->str();
  }
  return set;
}

// The record's id and read-only flag are left out: an import identifies a connection by its name
// and takes the flag from the local record when overwriting.
ExportedConnectionWire to_wire(const SavedConnection& c) {
  ExportedConnectionWire w;
  w.name = c.name;
  w.type = c.database_type;
  w.config = c.config;
  if (c.group_id) w.group_id = c.group_id->str();
  w.tags = c.tags;
  w.color = c.color;
  w.icon = c.icon;
  w.favorite = c.favorite;
  w.notes = c.notes;
  return w;
}

// Unlike a connection, a group keeps its id, since parent links and connections in the file refer
// to it. Import translates it through group_ids.
ExportedGroup to_wire(const ConnectionGroupNode& g) {
  ExportedGroup w;
  w.id = g.id.str();
  w.name = g.name;
  w.description = g.description;
  w.color = g.color;
  w.icon = g.icon;
  if (g.parent_id) w.parent_id = g.parent_id->str();
  w.order = g.order;
  return w;
}

// ---- import ----------------------------------------------------------------

// What the tag and group steps leave for the connection step.
struct ImportState {
  ImportResult result;
  std::unordered_map<std::string, std::string> tag_ids;    // file id -> local id
  std::unordered_map<std::string, std::string> group_ids;  // file id -> local id
  // Kept as raw JSON so that each element is decoded separately and a malformed one is skipped
  // without losing the rest.
  std::vector<json> connections;
  // Starts with the stored names and grows with each connection this import creates, while by_name
  // stays fixed. A name can therefore be taken here and still have no entry in by_name.
  std::unordered_set<std::string> names;
  struct Existing {
    std::string id;
    bool read_only = false;
  };
  std::unordered_map<std::string, Existing> by_name;  // as read at the start
};

// Maps each file tag to a local one, matching labels without regard to case, and creates those
// that have no match. A tag whose creation fails gets no mapping, so connections later drop it.
void import_tags(const TagService& tags, const std::vector<ExportedTag>& file_tags, ImportState& state) {
  std::unordered_map<std::string, std::string> by_label;
  for (const auto& tag : tags.list()) by_label.emplace(unicode_lower(tag.label), tag.id);
  for (const auto& tag : file_tags) {
    const std::string key = unicode_lower(tag.label);
    if (auto it = by_label.find(key); it != by_label.end()) {
      state.tag_ids[tag.id] = it->second;
      continue;
    }
    try {
      const auto created = tags.create({tag.label, tag.color});
      state.tag_ids[tag.id] = created.id;
      // Lets later tags in the same file reuse this one: "Prod" followed by "PROD" creates one
      // tag, and both file ids map to it.
      by_label.emplace(key, created.id);
      ++state.result.tags_imported;
    } catch (const std::exception& e) {
      state.result.warnings.push_back("Failed to create tag \"" + tag.label + "\": " + error_message(e));
    }
  }
}

// Parents before children, each group once, so a loop of parent links ends.
std::vector<const ExportedGroup*> order_groups_parents_first(const std::vector<ExportedGroup>& groups) {
  // If an id occurs twice, parent lookups find the first group with it. Visiting goes by address,
  // so both groups still reach the output.
  std::unordered_map<std::string, const ExportedGroup*> by_id;
  for (const auto& g : groups) by_id.emplace(g.id, &g);
  std::unordered_set<const ExportedGroup*> visited;
  std::vector<const ExportedGroup*> out;
  // Iterative depth-first visit: the parent chain first, then the group.
  for (const auto& g : groups) {
    std::vector<const ExportedGroup*> chain;
    const ExportedGroup* current = &g;
    // Climbs until there is no known parent or the parent was already visited. If C (under B,
    // under A) comes first, the chain is C, B, A and is appended reversed as A, B, C. If A was
    // output earlier, the chain is just C, B and A already stands before them. In a loop, one
    // member necessarily comes before its parent.
    while (current && visited.insert(current).second) {
      chain.push_back(current);
      const auto it = current->parent_id ? by_id.find(*current->parent_id) : by_id.end();
      current = it == by_id.end() ? nullptr : it->second;
    }
    out.insert(out.end(), chain.rbegin(), chain.rend());
  }
  return out;
}

// Reuses a local group with the same name under the same parent, otherwise creates one. The parent
// must be mapped before its children are compared, which is why the groups are taken parents
// first.
void import_groups(const ConnectionService& connections, const std::vector<ExportedGroup>& file_groups,
                   ImportState& state) {
  // Read once, before anything is created, so groups made by this import are not candidates for a
  // match.
  const auto local = connections.list_groups();
  for (const ExportedGroup* g : order_groups_parents_first(file_groups)) {
    // Stays empty when the file names no parent or the parent has no mapping, because it is absent
    // from the file or failed to be created. The group then lands at the top level instead of
    // being lost.
    std::optional<std::string> parent;
    if (g->parent_id) {
      if (auto it = state.group_ids.find(*g->parent_id); it != state.group_ids.end()) parent = it->second;
    }
    const ConnectionGroupNode* match = nullptr;
    for (const auto& l : local) {
      // Two groups share a parent when both have none or both have the same local id. The name is
      // compared exactly, with case, unlike tag labels.
      const bool same_parent = l.parent_id ? parent && *parent == l.parent_id->str() : !parent;
      if (l.name == g->name && same_parent) {
        match = &l;
        break;
      }
    }
    if (match) {
      state.group_ids[g->id] = match->id.str();
      continue;
    }
    try {
      GroupFormData form{g->name, g->description, parent, g->color, g->icon, g->order};
      const auto created = connections.create_group(form);
      state.group_ids[g->id] = created.id.str();
      ++state.result.groups_created;
    } catch (const std::exception& e) {
      state.result.warnings.push_back("Failed to create group \"" + g->name + "\": " + error_message(e));
    }
  }
}

// The blocking first half of an import. Opening and parsing come before any write, so an exception
// from either leaves the store as it was. Tags and groups are written here, before the first
// connection is looked at.
ImportState prepare_import(const ConnectionService& connections, const TagService& tags, const std::string& envelope,
                           const std::string& password) {
  const std::string text = open_export_envelope(envelope, password);
  ImportPayload payload = parse_import_payload(text);
  ImportState state;
  import_tags(tags, payload.tags, state);
  import_groups(connections, payload.groups, state);
  for (const auto& c : connections.list()) {
    state.names.insert(c.name);
    // emplace keeps the first record when several stored connections share a name, so that one is
    // the target of an overwrite.
    state.by_name.emplace(c.name, ImportState::Existing{c.id.str(), c.read_only});
  }
  state.connections = std::move(payload.connections);
  return state;
}

// Turns one file element into a form with local ids. Answers nullopt if the element can't be
// decoded or lacks a name, type or config. A group without a mapping leaves the connection
// ungrouped.
std::optional<ConnectionFormData> form_from_wire(const json& element, const ImportState& state) {
  ExportedConnectionWire wire;
  try {
    wire = read_exported_connection(element);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!wire.name || !wire.type || !wire.config) return std::nullopt;
  ConnectionFormData form;
  form.name = *wire.name;
  form.database_type = *wire.type;
  form.config = std::move(*wire.config);
  if (wire.group_id) {
    if (auto it = state.group_ids.find(*wire.group_id); it != state.group_ids.end()) form.group_id = it->second;
  }
  if (wire.tags) {
    // A tag list in the file stays a list even if no tag could be mapped, which keeps it distinct
    // from having no list. With only t1 mapped, [t1, t2] becomes the local id of t1 alone.
    form.tags.emplace();
    for (const auto& id : *wire.tags) {
      if (auto it = state.tag_ids.find(id); it != state.tag_ids.end()) form.tags->push_back(it->second);
    }
  }
  form.color = std::move(wire.color);
  form.icon = std::move(wire.icon);
  form.notes = std::move(wire.notes);
  form.favorite = wire.favorite;
  return form;
}

// Answers the first free numbered name: with "db" and "db (1)" taken, "db" gives "db (2)". The
// comparison is case-sensitive.
std::string keep_both_name(const std::string& name, const std::unordered_set<std::string>& taken) {
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = name + " (" + std::to_string(n) + ")";
    if (!taken.count(candidate)) return candidate;
  }
}

// ---- lower-casing ----------------------------------------------------------

locale_t utf8_locale() {
  // Created once on first use and kept for the life of the process. Naming the locale makes the
  // result independent of the process-wide one. If it isn't available the handle is null, and
  // unicode_lower then changes ASCII letters only, apart from U+0130.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Encodes one code point in one to four bytes. For U+00E9, the top bits give 0xC0 | 3 = 0xC3 and
// the low six give 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Lower-cases code point by code point, without regard to language or context. The result can
// differ in byte length from the input.
std::string unicode_lower(std::string_view text) {
  const locale_t locale = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A length of zero means no sequence could be read here; the byte is copied unchanged and the
    // scan moves on by one, so malformed text still ends the loop.
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += text[i++];
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C3 89 gives 3, then (3 << 6) | 9 = 0xC9, which lower-cases to 0xE9.
    std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    // towlower_l maps one character to one character, so this case is written out by hand as "i"
    // followed by U+0307.
    if (cp == 0x130) {  // the one capital whose lower case is two characters
      out += "i\xCC\x87";
      continue;
    }
    if (cp < 0x80) {
      append_utf8(out, (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp);
    } else if (locale != static_cast<locale_t>(nullptr)) {
      append_utf8(out, static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(cp), locale)));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string export_connections(const ConnectionService& connections, const TagService& tags,
                               const ExportScope& scope, std::string_view password) {
  if (password.empty()) throw message_error(ErrorCode::VALID_002, "Export password cannot be empty");
  // Secrets are needed in the file, and one that does not decrypt fails the whole export, even
  // when the scope leaves that connection out.
  const auto all_connections = connections.list_for_secret_use();
  const auto all_groups = connections.list_groups();
  const auto all_tags = tags.list();

  // These pointers refer into all_connections, which must stay unchanged until the payload is
  // built.
  std::vector<const SavedConnection*> selected;
  std::unordered_set<std::string> group_set;
  // With this flag groups without connections are exported too, which collecting groups from the
  // connections would miss.
  bool all_groups_selected = false;
  switch (scope.kind) {
    case ExportScope::Kind::All:
      for (const auto& c : all_connections) selected.push_back(&c);
      all_groups_selected = true;
      break;
    case ExportScope::Kind::Group: {
      // Checked first because the subtree walk answers a set with the given id even for an unknown
      // group, which would yield an empty export instead of an error.
      const bool known = std::any_of(all_groups.begin(), all_groups.end(),
                                     [&](const ConnectionGroupNode& g) { return g.id.str() == scope.id; });
      if (!known) throw message_error(ErrorCode::RES_001, "Group with id '" + scope.id + "' does not exist");
      group_set = collect_group_subtree(all_groups, scope.id);
      for (const auto& c : all_connections) {
        if (c.group_id && group_set.count(c.group_id->str())) selected.push_back(&c);
      }
      break;
    }
    case ExportScope::Kind::Connection: {
      const auto it = std::find_if(all_connections.begin(), all_connections.end(),
                                   [&](const SavedConnection& c) { return c.id.str() == scope.id; });
      if (it == all_connections.end()) {
        throw message_error(ErrorCode::RES_001, "Connection with id '" + scope.id + "' does not exist");
      }
      selected.push_back(&*it);
      // The whole parent chain goes along so that an import can rebuild the path to the
      // connection. A Group export holds only the subtree; its top group keeps a parent id that
      // the file doesn't contain, and import places it at the top level.
      if (it->group_id) group_set = collect_group_ancestors(all_groups, it->group_id->str());
      break;
    }
  }

  ExportPayload payload;
  std::unordered_set<std::string> used_tags;
  for (const SavedConnection* c : selected) {
    payload.connections.push_back(to_wire(*c));
    if (c->tags) used_tags.insert(c->tags->begin(), c->tags->end());
  }
  for (const auto& g : all_groups) {
    if (all_groups_selected || group_set.count(g.id.str())) payload.groups.push_back(to_wire(g));
  }
  for (const auto& t : all_tags) {
    // Only tags used by a selected connection are written. An id on a connection that no stored
    // tag has is left out here and dropped on import.
    if (used_tags.count(t.id)) payload.tags.push_back({t.id, t.label, t.color});
  }
  const std::string text = serialize_export_payload(payload);
  return write_export_envelope(encrypt_export_payload(text, password));
}

json import_result_to_json(const ImportResult& r) {
  json out = json::object();
  out["connectionsImported"] = r.connections_imported;
  out["connectionsSkipped"] = r.connections_skipped;
  out["connectionsOverwritten"] = r.connections_overwritten;
  out["groupsCreated"] = r.groups_created;
  out["tagsImported"] = r.tags_imported;
  out["warnings"] = r.warnings;
  return out;
}

// The two services are held by reference across suspensions, so they must outlive the task. The
// envelope and password are taken by value and moved into the blocking step.
Task<ImportResult> import_connections(ConnectionService& connections, const TagService& tags, std::string envelope,
                                      std::string password, ImportStrategy strategy) {
  auto prepare = [&connections, &tags, envelope = std::move(envelope), password = std::move(password)] {
    return prepare_import(connections, tags, envelope, password);
  };
  auto prepare_task = run_blocking(std::move(prepare));
  ImportState state = co_await std::move(prepare_task);
  ImportResult& result = state.result;

  // Handled one after another, since each name decision depends on what the earlier elements
  // created.
  for (const json& element : state.connections) {
    std::optional<ConnectionFormData> form = form_from_wire(element, state);
    if (!form) {
      result.warnings.push_back("Skipped invalid connection (missing required fields)");
      ++result.connections_skipped;
      continue;
    }
    // Copied because the form is moved away before the warnings need the name; they quote the
    // file's name even when the connection was renamed.
    const std::string file_name = form->name;
    if (state.names.count(file_name)) {
      if (strategy == ImportStrategy::Skip) {
        ++result.connections_skipped;
        continue;
      }
      if (strategy == ImportStrategy::Overwrite) {
        // A name created earlier in this import is missing from by_name. Such an element falls
        // through and is created as another record under that name.
        if (auto it = state.by_name.find(file_name); it != state.by_name.end()) {
          // The file carries no read-only flag: the local one stays.
          form->read_only = it->second.read_only;
          try {
            // update rather than patch, so a live connection whose URL changes is closed first. If
            // that fails, the element is counted as skipped with a warning.
            auto saving = connections.update(it->second.id, std::move(*form));
            (void)co_await std::move(saving);
            ++result.connections_overwritten;
          } catch (const std::exception& e) {
            result.warnings.push_back("Failed to overwrite \"" + file_name + "\": " + error_message(e));
            ++result.connections_skipped;
          }
          continue;
        }
      } else {
        // For a stored "db" and two file entries named "db", the first becomes "db (1)" and the
        // second "db (2)", because the first name was added after its creation.
        form->name = keep_both_name(file_name, state.names);
      }
    }
    std::string used_name = form->name;
    auto create = [&connections, form = std::move(*form)] { return connections.create(form); };
    auto create_task = run_blocking(std::move(create));
    try {
      (void)co_await std::move(create_task);
      ++result.connections_imported;
      // Added only after success, so a failed creation doesn't reserve its name for later
      // elements.
      state.names.insert(std::move(used_name));
    } catch (const std::exception& e) {
      result.warnings.push_back("Failed to import \"" + file_name + "\": " + error_message(e));
      ++result.connections_skipped;
    }
  }
  co_return std::move(state.result);
}

}  // namespace korvanest::services::connections
