// Statement parameters as they are sent: one declared type OID per value (0
// leaves the type to the server) and the value in text or binary format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvanest::providers::database::postgres {

using Oid32 = std::uint32_t;

struct PgParam {
  Oid32 type = 0;
  std::optional<std::string> value;  // none: SQL NULL
  bool binary = false;
  bool operator==(const PgParam&) const = default;
};

struct PgParams {
  std::vector<PgParam> items;

  void add_null(Oid32 type = 0) { items.push_back(PgParam{type, std::nullopt, false}); }
  void add_text(Oid32 type, std::string text) { items.push_back(PgParam{type, std::move(text), false}); }
  void add_binary(Oid32 type, std::string bytes) { items.push_back(PgParam{type, std::move(bytes), true}); }
  std::size_t size() const noexcept { return items.size(); }
  bool empty() const noexcept { return items.empty(); }
};

}  // namespace korvanest::providers::database::postgres
