/*
 * Moves AI provider configurations between AiProviderConfig values and table rows. Reads share one
 * column list and one row reader, which depend on the same column order. Headers and models are
 * kept as JSON text in their columns; text that does not parse to the expected shape reads as an
 * empty list instead of failing the row. Each write runs one statement in its own transaction.
 */
#include "repositories/store/ai_provider_configs.hpp"

#include <stdexcept>

#include "support/time.hpp"

namespace korvanest::repositories::store {
namespace {

namespace ai = domain::ai;

// The order matters: from_row reads these columns by index 0 to 10, and the insert binds ?1 to ?11
// in the same sequence. Adding or moving a column means changing all three together.
constexpr std::string_view kColumns =
    "id, provider_type, display_name, api_key, base_url, default_model, custom_headers, models, is_connected, "
    "created_at, updated_at";

// The store's own date-time text: a blank between date and time, "+00:00".
std::string store_datetime(SystemTime t) {
  std::string text = format_datetime_rfc3339(t);
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

std::vector<std::string> string_list_from_text(const std::string& text) {
  std::vector<std::string> out;
  // With exceptions switched off, bad text gives a discarded value, which is not an array and so
  // ends in the empty list.
  const json value = json::parse(text, nullptr, false);
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    // One element that is not a string drops the whole list: ["a", 1] gives an empty list, not "a"
    // alone.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

AiProviderConfig from_row(const Statement& row) {
  AiProviderConfig c;
  c.id = row.text(0);
  const std::string type = row.text(1);
  c.display_name = row.text(2);
  c.api_key = row.text(3);
  c.base_url = row.text(4);
  c.default_model = row.text(5);
  const std::string headers = row.text(6);
  const std::string models = row.text(7);
  c.is_connected = row.boolean(8);
  c.created_at = row.timestamp(9);
  c.updated_at = row.timestamp(10);
  auto parsed = ai::find_provider_type(type);
  // The error leaves the row reader, so a single row of an unknown type also makes
  // list_ai_provider_configs fail rather than skip that row.
  if (!parsed) throw AppError(ErrorCode::RES_007, "Unknown provider type: " + type);
  c.provider_type = *parsed;
  c.custom_headers = header_list_from_json(json::parse(headers, nullptr, false));
  c.models = string_list_from_text(models);
  return c;
}

// Serialising throws when a string is not valid UTF-8. The fallback is then stored in its place,
// so the write goes ahead with an empty list; it must be JSON of the right kind, "{}" for headers
// and "[]" for models.
std::string compact(const json& value, const char* fallback) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return fallback;
  }
}

// Expects a statement with one parameter and kColumns as its columns. Only the first row is used,
// and neither caller's statement sets an order, so if several rows matched, the store would decide
// which one is returned.
std::optional<AiProviderConfig> select_one(const Storage& storage, std::string_view sql, std::string_view param) {
  return storage.with_connection([&](Database& db) -> std::optional<AiProviderConfig> {
    auto s = db.cached(sql);
    s->bind_all(param);
    if (!s->step()) return std::nullopt;
    return from_row(*s);
  });
}

}  // namespace

HeaderList header_list_from_json(const json& value) {
  HeaderList out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // As with the models, one value that is not a string empties the whole result. A discarded
    // value from a failed parse is not an object and has already returned above.
    if (!it.value().is_string()) return {};
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

json header_list_to_json(const HeaderList& headers) {
  // Starts as an object so that an empty list becomes {} and not null. If a name came twice, the
  // later value would replace the earlier one.
  json out = json::object();
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

json ai_provider_config_to_json(const AiProviderConfig& c) {
  json out{{"id", c.id},
           {"provider_type", ai::provider_type_name(c.provider_type)},
           {"display_name", c.display_name},
           {"api_key", c.api_key},
           {"base_url", c.base_url},
           {"default_model", c.default_model},
           {"custom_headers", header_list_to_json(c.custom_headers)},
           {"models", c.models},
           {"is_connected", c.is_connected},
           {"created_at", format_rfc3339_z(c.created_at)},
           {"updated_at", format_rfc3339_z(c.updated_at)}};
  // The fingerprint key is left out when unset, not written as null.
  if (c.api_key_fingerprint) out["api_key_fingerprint"] = *c.api_key_fingerprint;
  return out;
}

std::optional<AiProviderConfig> get_ai_provider_config(const Storage& storage, std::string_view id) {
  // Built on the first call and reused afterwards.
  static const std::string sql = "SELECT " + std::string(kColumns) + " FROM ai_provider_configs WHERE id = ?1";
  return select_one(storage, sql, id);
}

std::optional<AiProviderConfig> get_ai_provider_config_by_type(const Storage& storage, ai::ProviderType type) {
  static const std::string sql =
      "SELECT " + std::string(kColumns) + " FROM ai_provider_configs WHERE provider_type = ?1";
  return select_one(storage, sql, ai::provider_type_name(type));
}

std::vector<AiProviderConfig> list_ai_provider_configs(const Storage& storage) {
  static const std::string sql = "SELECT " + std::string(kColumns) + " FROM ai_provider_configs ORDER BY created_at ASC";
  return storage.with_connection([&](Database& db) {
    std::vector<AiProviderConfig> out;
    Statement s = db.prepare(sql);
    while (s.step()) out.push_back(from_row(s));
    return out;
  });
}

void insert_ai_provider_config(const Storage& storage, const AiProviderConfig& c) {
  storage.with_transaction([&](Database& db) {
    Statement s = db.prepare(
        "INSERT INTO ai_provider_configs (" + std::string(kColumns) +
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    // The type is stored by name, the same text that from_row hands to find_provider_type.
    s.bind_all(c.id, std::string(ai::provider_type_name(c.provider_type)), c.display_name, c.api_key, c.base_url,
               c.default_model, compact(header_list_to_json(c.custom_headers), "{}"), compact(json(c.models), "[]"),
               c.is_connected, store_datetime(c.created_at), store_datetime(c.updated_at));
    s.run();
  });
}

// Replaces every column except id and created_at, so a changed created_at in the given record is
// ignored. The placeholders therefore differ from the insert's: updated_at is ?10 here. An id that
// matches no row changes nothing and is not reported.
void update_ai_provider_config(const Storage& storage, const AiProviderConfig& c) {
  storage.with_transaction([&](Database& db) {
    Statement s = db.prepare(
        "UPDATE ai_provider_configs SET provider_type = ?2, display_name = ?3, api_key = ?4, base_url = ?5, "
        "default_model = ?6, custom_headers = ?7, models = ?8, is_connected = ?9, updated_at = ?10 WHERE id = ?1");
    s.bind_all(c.id, std::string(ai::provider_type_name(c.provider_type)), c.display_name, c.api_key, c.base_url,
               c.default_model, compact(header_list_to_json(c.custom_headers), "{}"), compact(json(c.models), "[]"),
               c.is_connected, store_datetime(c.updated_at));
    s.run();
  });
}

// An unknown id deletes nothing and raises no error.
void delete_ai_provider_config(const Storage& storage, std::string_view id) {
  storage.with_transaction([&](Database& db) {
    Statement s = db.prepare("DELETE FROM ai_provider_configs WHERE id = ?1");
    s.bind_all(id);
    s.run();
  });
}

}  // namespace korvanest::repositories::store
