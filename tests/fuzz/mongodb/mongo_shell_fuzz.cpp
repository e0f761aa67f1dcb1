// The shell-style command language on arbitrary text: no crash, no hang; a
// tree that tiles its input, or a six-line error; only QUERY_001 refusals;
// and the import's direct batch reader takes only texts the grammar reads to
// the same documents.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "providers/database/mongodb/command/json_batch.hpp"
#include "providers/database/mongodb/command/mongo_command.hpp"
#include "providers/database/mongodb/command/shell_grammar.hpp"
#include "support/app_error.hpp"

namespace mongo = korvanest::providers::database::mongodb;

namespace {

// Runs one input through three independent checks: the grammar's tree or error, the command
// parser's refusals, and the import's direct reader against the grammar. Text that is merely
// refused in the expected way is a normal outcome and returns quietly. A broken rule goes to
// fault, which prints the rule with the input and aborts, so the fuzzer records a crash and keeps
// the input.
[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Children lie inside their parent, in order, without overlapping.
void check_node(const mongo::ShellNode& node, std::string_view text) {
  if (node.start > node.end || node.end > text.size()) fault("node outside the input", text);
  // Holds the end of the previous child. After a child covering 0 to 4 the next may start at 4 or
  // later, so gaps pass, but a start at 3 is a fault.
  std::size_t at = node.start;
  for (const mongo::ShellNode& child : node.children) {
    if (child.start < at || child.end > node.end) fault("child outside its parent", text);
    at = child.end;
    check_node(child, text);
  }
}

void check_grammar(std::string_view text) {
  const mongo::ShellParseResult result = mongo::parse_shell_statement(text);
  if (const auto* tree = std::get_if<mongo::ShellNode>(&result)) {
    // The end is compared too, so a parse that stops early and ignores trailing text does not
    // count as success.
    if (tree->rule != mongo::MongoShellRule::query || tree->start != 0 || tree->end != text.size()) {
      fault("the top node is not a query over the whole text", text);
    }
    check_node(*tree, text);
    return;
  }
  const auto& error = std::get<mongo::ShellSyntaxError>(result);
  // The position may equal the text's size, for an error at the end of input; line and column
  // count from one.
  if (error.position > text.size() || error.line == 0 || error.column == 0) fault("error outside the input", text);
  const std::string shown = error.to_string();
  // Starts at one because the last line has no newline after it: six lines means five newlines.
  std::size_t lines = 1;
  for (const char c : shown) lines += c == '\n';
  if (lines != 6) fault("the error text is not six lines", text);
}

void check_command(std::string_view text) {
  try {
    (void)mongo::parse_mongo_command(text);
  } catch (const korvanest::AppError& e) {
    // Only AppError is caught here; another exception type escapes and ends the run as a crash.
    if (e.code() != "QUERY_001") fault("a refusal with another code", text);
  }
}

// Raw BSON bytes, so a comparison also catches a different field order or number type.
std::string bytes_of(const mongo::BsonDocument& d) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(d.get())), d.get()->len);
}

void check_import_batch(std::string_view text) {
  std::vector<mongo::BsonDocument> direct;
  // The direct reader may decline a text the grammar takes; only what it accepts is compared.
  if (!mongo::read_plain_json_batch(text, direct)) return;
  std::vector<mongo::BsonDocument> expected;
  try {
    // The blank keeps the statement off the import's own road.
    auto command = mongo::parse_mongo_command("db.getCollection(\"c\").insertMany( " + std::string(text) + ")");
    auto* insert = std::get_if<mongo::cmd::Insert>(&command);
    if (!insert) fault("the grammar read the batch as another command", text);
    expected = std::move(insert->documents);
  } catch (const korvanest::AppError&) {
    fault("the direct reader took a batch the grammar refuses", text);
  }
  // Equal counts are settled first, so the loop can index both lists with i.
  if (direct.size() != expected.size()) fault("the direct reader read another number of documents", text);
  for (std::size_t i = 0; i < direct.size(); ++i) {
    if (bytes_of(direct[i]) != bytes_of(expected[i])) fault("the direct reader read another document", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_grammar(text);
  check_command(text);
  check_import_batch(text);
  return 0;
}
