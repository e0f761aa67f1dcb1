#include "services/assistant/validators/output.hpp"

#include <algorithm>
#include <optional>
#include <vector>
#include <string>

#include "services/assistant/tools/tool_text.hpp"

namespace korvanest::services::assistant::validators {
namespace {

std::string compact(const json& value) {
  // Invalid UTF-8 in a cell is replaced rather than failing the dump.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The array-valued key with the most elements; the later key on a tie.
std::optional<std::string> largest_array_key(const json& result) {
  if (!result.is_object()) return std::nullopt;
  std::optional<std::string> chosen;
  std::size_t most = 0;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (!it.value().is_array()) continue;
    if (!chosen || it.value().size() >= most) {
      chosen = it.key();
      most = it.value().size();
    }
  }
  return chosen;
}

}  // namespace

std::size_t json_byte_size(const json& value) { return compact(value).size(); }

json cap_output_size(json result) {
  const std::string full = compact(result);
  const std::size_t original = full.size();
  if (original <= kOutputByteCap) return result;

  json cut;
  json trimmed = nullptr;
  bool fitted = false;
  if (auto key = largest_array_key(result); key && !result[*key].empty()) {
    json& array = result[*key];
    const std::size_t n = array.size();
    // The compact text of an array is "[" a,b,... "]": the size with only the
    // first k elements follows from each element's own size, so each count
    // tried costs no serialisation of the whole result.
    std::vector<std::size_t> tail(n + 1, 0);
    for (std::size_t i = n; i-- > 0;) tail[i] = tail[i + 1] + json_byte_size(array[i]);
    std::size_t k = n;
    for (;;) {
      const std::size_t size = original - tail[k] - (n - k);
      if (size <= kOutputByteCap) {
        array.erase(array.begin() + static_cast<std::ptrdiff_t>(k), array.end());
        cut = std::move(result);
        trimmed = json{{"key", *key}, {"kept", k}, {"original_len", n}};
        fitted = true;
        break;
      }
      const std::size_t step = std::max<std::size_t>(k / 10, 1);
      if (k <= step) break;
      k -= step;
    }
  }
  if (!fitted) {
    cut = json::object();
    cut["truncated"] = true;
    cut["reason"] = "result exceeded byte cap and had no array field to trim";
    cut["original_bytes"] = original;
    cut["preview"] = std::string(tools::utf8_prefix(full, kOutputPreviewBytes));
  }
  const std::size_t returned = json_byte_size(cut);
  cut["size_truncation"] =
      json{{"truncated", true}, {"original_bytes", original}, {"returned_bytes", returned}, {"trimmed_array", trimmed}};
  return cut;
}

}  // namespace korvanest::services::assistant::validators
