// korvanest_asset_packer <input_dir> <output.cpp> [--symbol NAME] [--header FILE]
//                        [--depfile FILE] [--quality 0-11]
//
// Packs every file of a folder into C++ source that defines one
// korvanest::shell::EmbeddedAssetSet and an accessor NAME() returning it.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "asset_pack.hpp"
#include "source_writer.hpp"

namespace fs = std::filesystem;
using namespace korvanest::tools::asset_packer;

namespace {

// `header` and `depfile` stay empty unless their option is given, and main then writes no such
// file.
struct Arguments {
  fs::path input;
  fs::path output;
  std::string symbol = "embedded_assets";
  std::optional<fs::path> header;
  std::optional<fs::path> depfile;
  int quality = 11;
};

constexpr std::string_view kUsage =
    "usage: korvanest_asset_packer <input_dir> <output.cpp> [--symbol NAME] [--header FILE] [--depfile FILE] "
    "[--quality 0-11]\n";

// Options and the two paths may come in any order, and a repeated option keeps its last value.
// Errors are thrown as std::invalid_argument, which main answers with the usage text.
Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves `i` past the value, so the loop does not read it again as an argument. The value is
    // taken as it stands, even if it starts with "--".
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + std::string(arg));
      return argv[++i];
    };
    if (arg == "--symbol") {
      args.symbol = value();
    } else if (arg == "--header") {
      args.header = value();
    } else if (arg == "--depfile") {
      args.depfile = value();
    } else if (arg == "--quality") {
      const std::string text = value();
      // The length and digit tests run before std::stoi, so it sees one or two digits and cannot
      // throw: "11" passes, "12" fails on the range, "-1" on the digits and "007" on the length.
      if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(text) > 11) {
        throw std::invalid_argument("quality must be 0 to 11");
      }
      args.quality = std::stoi(text);
    } else if (arg.starts_with("--")) {
      throw std::invalid_argument("unknown option " + std::string(arg));
    } else if (positional == 0) {
      args.input = arg;
      ++positional;
    } else if (positional == 1) {
      args.output = arg;
      ++positional;
    } else {
      throw std::invalid_argument("unexpected argument " + std::string(arg));
    }
  }
  if (positional != 2) throw std::invalid_argument("an input folder and an output file are required");
  // The symbol is copied into the generated C++, so a bad one is refused here, before any file is
  // read or written.
  if (!is_valid_symbol(args.symbol)) throw std::invalid_argument("not a C++ name: " + args.symbol);
  return args;
}

// "dir/." and "dir/" name the same folder as "dir"; the dependency file
// should list plain paths.
fs::path absolute_folder(const fs::path& folder) {
  fs::path path = fs::absolute(folder).lexically_normal();
  // Normalising "/a/b/." gives "/a/b/", whose filename is empty, and its parent path is "/a/b". A
  // root has an empty filename too, but must stay as it is.
  if (path.filename().empty() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path;
}

// Compares in binary mode, as write_file writes, so line endings count. A file that cannot be
// opened counts as different and is then written.
bool has_content(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return current == text;
}

// Left untouched when unchanged, so that the build does not recompile what
// uses it. Otherwise written beside the target and renamed, so an interrupted
// run leaves no half-written source behind.
void write_file(const fs::path& path, const std::string& text) {
  if (has_content(path, text)) return;
  const fs::path temporary = fs::path(path).concat(".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a write that fails only now still shows in the check below.
    // It also releases the file before the rename.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

}  // namespace

// Returns 2 for a bad command line, 1 when packing or writing fails and 0 on success.
int main(int argc, char** argv) {
  Arguments args;
  try {
    args = parse_arguments(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvanest_asset_packer: %s\n%.*s", e.what(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return 2;
  }
  try {
    const AssetPack pack = pack_folder(absolute_folder(args.input), PackOptions{args.quality});
    // The source is written first and the dependency file last, so a failed source or header write
    // leaves the old dependency file in place.
    write_file(args.output, write_source(pack, args.symbol));
    if (args.header) write_file(*args.header, write_header(args.symbol));
    if (args.depfile) write_file(*args.depfile, write_depfile(fs::absolute(args.output), pack.inputs));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvanest_asset_packer: %s\n", e.what());
    return 1;
  }
  return 0;
}
