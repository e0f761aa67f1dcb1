#include "source_writer.hpp"

#include <cstdio>

namespace korvanest::tools::asset_packer {
namespace {

constexpr std::size_t kBytesPerLine = 96;

// Appends the parts in order. (Chains of std::string operator+ on temporaries
// trip a false -Wrestrict of GCC 12 at -O3.)
template <typename... Parts>
void append(std::string& out, const Parts&... parts) {
  (out.append(std::string_view(parts)), ...);
}

template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  append(out, parts...);
  return out;
}

bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct SplitSymbol {
  std::string_view ns;  // empty for the global namespace
  std::string_view name;
};

SplitSymbol split_symbol(std::string_view symbol) {
  if (symbol.starts_with("::")) symbol.remove_prefix(2);
  const std::size_t last = symbol.rfind("::");
  if (last == std::string_view::npos) return {{}, symbol};
  return {symbol.substr(0, last), symbol.substr(last + 2)};
}

// Printable characters stay readable; everything else becomes a three-digit
// octal escape, which cannot absorb a following digit. "?" is escaped so no
// trigraph can form.
void append_escaped(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
}

std::string string_view_literal(std::string_view text) {
  std::string out = "std::string_view(\"";
  append_escaped(out, text);
  append(out, "\", ", std::to_string(text.size()), ")");
  return out;
}

void write_stream(std::string& out, std::size_t index, std::string_view stream) {
  append(out, "constexpr unsigned char kStream", std::to_string(index), "[] =");
  for (std::size_t at = 0; at < stream.size(); at += kBytesPerLine) {
    out += "\n    \"";
    append_escaped(out, stream.substr(at, kBytesPerLine));
    out += '"';
  }
  if (stream.empty()) out += " \"\"";
  out += ";\n";
}

void write_digests(std::string& out, std::string_view name, const std::vector<std::string>& digests) {
  append(out, "constexpr ks::CspDigest ", name, "[] = {\n");
  for (const std::string& digest : digests) {
    append(out, "    {ks::CspDigestKind::script, ", string_view_literal(digest), "},\n");
  }
  out += "};\n";
}

void write_displacements(std::string& out, std::string_view name, const PerfectHash& index) {
  if (index.displacements.empty()) return;
  append(out, "constexpr ks::PhfDisplacement ", name, "[] = {");
  for (const shell::PhfDisplacement& d : index.displacements) {
    append(out, "{", std::to_string(d.d1), "u, ", std::to_string(d.d2), "u}, ");
  }
  out += "};\n";
}

// Zero-length arrays do not exist in C++: an empty list is an empty span.
std::string span_of(std::string_view type, std::string_view array, bool empty) {
  return empty ? cat("std::span<const ", type, ">{}") : std::string(array);
}

void write_assets(std::string& out, const AssetPack& pack) {
  for (std::size_t i = 0; i < pack.streams.size(); ++i) write_stream(out, i, pack.streams[i]);
  if (!pack.files.empty()) {
    out += "\nconstexpr ks::AssetEntry kEntries[] = {\n";
    for (const PackedFile& file : pack.files) {
      append(out, "    {", string_view_literal(file.path), ", std::span<const std::uint8_t>(kStream",
             std::to_string(file.stream), ", ", std::to_string(pack.streams[file.stream].size()), ")},\n");
    }
    out += "};\n";
  }
  write_displacements(out, "kDisplacements", pack.index);
  if (!pack.global_digests.empty()) write_digests(out, "kGlobalDigests", pack.global_digests);
}

void write_pages(std::string& out, const AssetPack& pack) {
  for (std::size_t i = 0; i < pack.pages.size(); ++i) {
    if (!pack.pages[i].digests.empty()) write_digests(out, cat("kPageDigests", std::to_string(i)), pack.pages[i].digests);
  }
  if (!pack.pages.empty()) {
    out += "constexpr ks::PageDigestEntry kPages[] = {\n";
    for (std::size_t i = 0; i < pack.pages.size(); ++i) {
      const bool empty = pack.pages[i].digests.empty();
      append(out, "    {", string_view_literal(pack.pages[i].path), ", ",
             span_of("ks::CspDigest", cat("kPageDigests", std::to_string(i)), empty), "},\n");
    }
    out += "};\n";
  }
  write_displacements(out, "kPageDisplacements", pack.page_index);
}

void write_declaration(std::string& out, std::string_view symbol, std::string_view body) {
  const SplitSymbol split = split_symbol(symbol);
  if (!split.ns.empty()) append(out, "namespace ", split.ns, " {\n");
  append(out, "const korvanest::shell::EmbeddedAssetSet& ", split.name, "()", body, "\n");
  if (!split.ns.empty()) append(out, "}  // namespace ", split.ns, "\n");
}

}  // namespace

bool is_valid_symbol(std::string_view symbol) {
  if (symbol.starts_with("::")) symbol.remove_prefix(2);
  while (true) {
    const std::size_t sep = symbol.find("::");
    if (!is_identifier(symbol.substr(0, sep))) return false;
    if (sep == std::string_view::npos) return true;
    symbol.remove_prefix(sep + 2);
  }
}

std::string write_source(const AssetPack& pack, std::string_view symbol) {
  std::string out =
      "// Generated by korvanest_asset_packer; do not edit.\n"
      "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
      "#include \"shell/assets.hpp\"\n\nnamespace {\nnamespace ks = korvanest::shell;\n\n";
  write_assets(out, pack);
  write_pages(out, pack);

  append(out, "\nconstexpr ks::EmbeddedAssetSet kAssets{\n    ", std::to_string(pack.index.key), "ull,\n    ",
         span_of("ks::PhfDisplacement", "kDisplacements", pack.index.displacements.empty()), ",\n    ",
         span_of("ks::AssetEntry", "kEntries", pack.files.empty()), ",\n    ",
         span_of("ks::CspDigest", "kGlobalDigests", pack.global_digests.empty()), ",\n    ks::PageDigestMap{",
         std::to_string(pack.page_index.key), "ull, ",
         span_of("ks::PhfDisplacement", "kPageDisplacements", pack.page_index.displacements.empty()), ", ",
         span_of("ks::PageDigestEntry", "kPages", pack.pages.empty()), "},\n};\n\n}  // namespace\n\n");
  write_declaration(out, symbol, " { return kAssets; }");
  return out;
}

std::string write_header(std::string_view symbol) {
  std::string out =
      "// Generated by korvanest_asset_packer; do not edit.\n#pragma once\n\n#include \"shell/assets.hpp\"\n\n";
  write_declaration(out, symbol, ";");
  return out;
}

std::string write_depfile(const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs) {
  const auto escape = [](const std::string& path) {
    std::string out;
    for (char c : path) {
      if (c == ' ' || c == '#') out += '\\';
      if (c == '$') out += '$';
      out += c;
    }
    return out;
  };
  std::string out = cat(escape(output.string()), ":");
  for (const std::filesystem::path& input : inputs) {
    const std::string text = input.string();
    if (text.find('\n') != std::string::npos) continue;  // not expressible in the format
    append(out, " \\\n  ", escape(text));
  }
  out += "\n";
  return out;
}

}  // namespace korvanest::tools::asset_packer
