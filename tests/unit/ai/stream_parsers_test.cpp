// The stream readers of the four wire formats, fed line by line, and the line
// framing they share.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "ai_test_support.hpp"
#include "providers/ai/anthropic/anthropic_provider.hpp"
#include "providers/ai/google/gemini_provider.hpp"
#include "providers/ai/http/line_framer.hpp"
#include "providers/ai/ollama/ollama_provider.hpp"
#include "providers/ai/openai/openai_provider.hpp"

namespace korvanest {
namespace {

namespace ai_providers = providers::ai;
using testing::EventLog;

std::vector<std::string> frame(const std::vector<std::string>& chunks, std::string* rest = nullptr) {
  ai_providers::http::LineFramer framer;
  std::vector<std::string> lines;
  for (const auto& c : chunks) {
    framer.feed(c, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
  }
  if (rest) *rest = framer.rest();
  return lines;
}

TEST(LineFramer, CutsAndTrimsLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"line split across chunks", {"data: {\"a\"", ":1}\n"}, {"data: {\"a\":1}"}, ""},
      {"several lines in one chunk", {"a\nb\nc\n"}, {"a", "b", "c"}, ""},
      {"CR LF endings, split between CR and LF", {"a\r", "\nb\r\n"}, {"a", "b"}, ""},
      {"spaces only", {"   \n"}, {""}, ""},
      {"unicode spaces trimmed", {"\xC2\xA0x\xE2\x80\x83\n"}, {"x"}, ""},
      {"text after the last line feed stays", {"a\nrest"}, {"a"}, "rest"},
      // é is C3 A9; € is E2 82 AC; 😀 is F0 9F 98 80
      {"two-byte character split", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}, ""},
      {"four-byte character split three ways", {"\xF0\x9F", "\x98", "\x80!\n"}, {"\xF0\x9F\x98\x80!"}, ""},
      {"invalid byte replaced", {"a\xFF" "b\n"}, {"a\xEF\xBF\xBD" "b"}, ""},
      {"cut character at the end of the body", {"x\n\xE2\x82"}, {"x"}, "\xEF\xBF\xBD"},
      {"characters and invalid bytes between long ASCII runs",
       {"0123456789abcdef\xC3\xA9" "0123456789\xFF" "abcdefgh\x80\n"},
       {"0123456789abcdef\xC3\xA9" "0123456789\xEF\xBF\xBD" "abcdefgh\xEF\xBF\xBD"}, ""},
      {"a character split after a long ASCII run", {"0123456789abcdef\xE2\x82", "\xAC" "0123456789abcdefg\n"},
       {"0123456789abcdef\xE2\x82\xAC" "0123456789abcdefg"}, ""},
      {"white space inside a line stays", {"x \t\xC2\xA0 y\n"}, {"x \t\xC2\xA0 y"}, ""},
      {"white space only at one end", {"x y\t\n", "\xE2\x80\x83x y\n"}, {"x y", "x y"}, ""},
  };
  for (const auto& c : cases) {
    std::string rest;
    EXPECT_EQ(frame(c.chunks, &rest), c.lines) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
  // ASCII is passed over a word at a time: a byte that is not, at every place of a word.
  for (std::size_t at = 0; at < 17; ++at) {
    const std::string before(at, 'a'), after(20, 'b');
    EXPECT_EQ(frame({before + "\xFF" + after + "\n"}), std::vector<std::string>{before + "\xEF\xBF\xBD" + after}) << at;
    EXPECT_EQ(frame({before + "\xC3\xA9" + after + "\n"}), std::vector<std::string>{before + "\xC3\xA9" + after}) << at;
  }
}

json openai_events(const std::vector<std::string>& lines, bool end_of_body = true) {
  EventLog log;
  auto sink = log.sink();
  ai_providers::OpenAiSseParser parser(sink);
  bool going = true;
  for (const auto& l : lines) {
    if (going) going = parser.handle_line(l);
  }
  if (going && end_of_body) parser.finish();
  return log.as_json();
}

std::string chunk(const json& delta, const json& finish = nullptr) {
  return "data: " + json{{"id", "c1"}, {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}.dump();
}

std::string call(int index, const json& id, const json& name, const json& args) {
  json fn = json::object();
  if (!name.is_null()) fn["name"] = name;
  if (!args.is_null()) fn["arguments"] = args;
  json c{{"index", index}};
  if (!id.is_null()) c["id"] = id;
  c["function"] = fn;
  return chunk(json{{"tool_calls", json::array({c})}});
}

TEST(OpenAiStream, EventSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    json events;
  };
  const json done_plain = json::parse(R"({"type":"done","message_id":"c1","usage":null})");
  const std::vector<Case> cases = {
      {"text then [DONE]; later lines unread",
       {": comment", "event: x", "data:{\"no\":\"space\"}", chunk({{"content", "Hi"}}), chunk({{"content", ""}}),
        "data: [DONE]", chunk({{"content", "late"}})},
       json::array({json{{"type", "delta"}, {"content", "Hi"}}, done_plain})},
      {"body ends without [DONE]", {chunk({{"content", "a"}}, "stop")},
       json::parse(R"([{"type":"delta","content":"a"},{"type":"done","message_id":"c1","usage":null,"stop_reason":"end_turn"}])")},
      {"index 1 before 0: starts in arrival order, completes in index order",
       {call(1, "b", "second", "{}"), call(0, "a", "first", "{\"x\":1}"), "data: [DONE]"},
       json::parse(R"([{"type":"tool_use_start","id":"b","name":"second"},
         {"type":"tool_use_input_delta","id":"b","partial_json":"{}"},
         {"type":"tool_use_start","id":"a","name":"first"},
         {"type":"tool_use_input_delta","id":"a","partial_json":"{\"x\":1}"},
         {"type":"tool_use_complete","id":"a","name":"first","input":{"x":1}},
         {"type":"tool_use_complete","id":"b","name":"second","input":{}},
         {"type":"done","message_id":"c1","usage":null}])")},
      {"fragment before the id; unfinished object; bare number",
       {call(0, nullptr, nullptr, "{\"a\":"), call(0, "x", "t", nullptr), call(1, "y", "n", "42"), "data: [DONE]"},
       json::parse(R"([{"type":"tool_use_input_delta","id":"","partial_json":"{\"a\":"},
         {"type":"tool_use_start","id":"x","name":"t"},
         {"type":"tool_use_start","id":"y","name":"n"},
         {"type":"tool_use_input_delta","id":"y","partial_json":"42"},
         {"type":"tool_use_complete","id":"x","name":"t","input":{}},
         {"type":"tool_use_complete","id":"y","name":"n","input":42},
         {"type":"done","message_id":"c1","usage":null}])")},
      {"unknown finish reason after stop clears it; null keeps a mapped one",
       {chunk(json::object(), "stop"), chunk(json::object(), "weird"), "data: [DONE]"},
       json::array({done_plain})},
      {"null finish reason keeps the mapped one",
       {chunk(json::object(), "length"), chunk(json::object(), nullptr), "data: [DONE]"},
       json::parse(R"([{"type":"done","message_id":"c1","usage":null,"stop_reason":"max_tokens"}])")},
      {"usage chunk with empty choices; bad counts are 0",
       {R"(data: {"id":"u","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":-1,"total_tokens":3}})",
        "data: [DONE]"},
       json::parse(R"([{"type":"done","message_id":"u","usage":{"prompt_tokens":3,"completion_tokens":0,"total_tokens":3}}])")},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_events(c.lines), c.events) << c.name;
}

// Chunks whose members come in odd orders, twice, or with other types: each
// counts as the parsed document would, and a line that does not parse gives
// nothing at all.
TEST(OpenAiStream, ChunkShapes) {
  struct Case {
    const char* name;
    std::string line;
    json events;
  };
  const auto delta = [](const char* text) { return json{{"type", "delta"}, {"content", text}}; };
  const auto done = [](const char* id) { return json{{"type", "done"}, {"message_id", id}, {"usage", nullptr}}; };
  const std::vector<Case> cases = {
      {"members in another order, unknown ones nested deep",
       R"(data: {"x":{"choices":[{"delta":{"content":"no"}}]},"choices":[{"logprobs":{"a":[1,{"b":null}]},"delta":{"role":"assistant","content":"yes"},"index":0}],"id":"i"})",
       json::array({delta("yes"), done("i")})},
      {"members nested far deeper than the read ones, before and after them",
       R"(data: {"z":[[[[[[[[[[{"content":"no","choices":[{"delta":{"content":"no"}}]}]]]]]]]]]],"choices":[{"delta":{"x":[[[[[[[[[{"content":"no"}]]]]]]]]],"content":"yes","y":{"a":{"b":{"c":{"d":{"e":{"f":{"g":[1]}}}}}}}},"finish_reason":"stop"}],"id":"deep"})",
       json::parse(R"([{"type":"delta","content":"yes"},{"type":"done","message_id":"deep","usage":null,"stop_reason":"end_turn"}])")},
      {"a repeated member counts by its last value",
       R"(data: {"id":"first","id":"second","choices":[{"delta":{"content":"a","content":"b"}}]})",
       json::array({delta("b"), done("second")})},
      {"a later choices replaces the earlier one whole",
       R"(data: {"choices":[{"delta":{"content":"old"},"finish_reason":"length"}],"choices":[{"delta":{}}]})",
       json::array({done("")})},
      {"only the first choice is read", R"(data: {"choices":[{"delta":{}},{"delta":{"content":"second"}}]})",
       json::array({done("")})},
      {"non-string content, id and reason count as none",
       R"(data: {"id":7,"choices":[{"delta":{"content":["x"]},"finish_reason":{"r":"stop"}}]})",
       json::array({done("")})},
      {"a delta that is not an object", R"(data: {"choices":[{"delta":"content"}]})", json::array({done("")})},
      {"a line that does not parse gives no event, even with text before the fault",
       R"(data: {"id":"bad","choices":[{"delta":{"content":"lost"}}]},)", json::array({done("")})},
      {"a number out of range spoils the line", R"(data: {"choices":[{"delta":{"content":"lost"}}],"n":1e999})",
       json::array({done("")})},
      {"not an object", R"(data: [{"choices":[{"delta":{"content":"no"}}]}])", json::array({done("")})},
      {"escapes in the text",
       R"(data: {"choices":[{"delta":{"content":"a\"b\n\u00e9\ud83d\ude00"}}]})",
       json::array({delta("a\"b\n\xC3\xA9\xF0\x9F\x98\x80"), done("")})},
      {"tool calls nested in a repeated delta; usage beside them",
       R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"choices":[{"delta":{"tool_calls":[{"index":0,"id":"gone","function":{"name":"n"}}]},"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"q","arguments":"{\"k\":[1,{\"z\":2}]}","extra":{"deep":[[]]}}}]}}]})",
       json::parse(R"([{"type":"tool_use_start","id":"c","name":"q"},
         {"type":"tool_use_input_delta","id":"c","partial_json":"{\"k\":[1,{\"z\":2}]}"},
         {"type":"tool_use_complete","id":"c","name":"q","input":{"k":[1,{"z":2}]}},
         {"type":"done","message_id":"","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}}])")},
      {"usage that is not an object", R"(data: {"usage":[1,2,3],"choices":[]})", json::array({done("")})},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_events({c.line, "data: [DONE]"}), c.events) << c.name;
}

// What the reader should take from a chunk line, by the document the JSON
// library parses from it; null when the line holds values the reader builds
// (usage, tool calls), which these cases leave to the tables above.
json expected_from_document(std::string_view payload) {
  const json doc = json::parse(payload.begin(), payload.end(), nullptr, false);
  json done{{"type", "done"}, {"message_id", ""}, {"usage", nullptr}};
  json events = json::array();
  if (doc.is_discarded() || !doc.is_object()) {
    events.push_back(done);
    return events;
  }
  if (doc.contains("usage") && doc["usage"].is_structured()) return nullptr;
  if (auto id = doc.find("id"); id != doc.end() && id->is_string()) done["message_id"] = *id;
  const auto choices = doc.find("choices");
  if (choices != doc.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const json& choice = (*choices)[0];
    const auto delta = choice.find("delta");
    if (delta != choice.end() && delta->is_object()) {
      if (delta->contains("tool_calls") && (*delta)["tool_calls"].is_structured()) return nullptr;
      const auto content = delta->find("content");
      if (content != delta->end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
        events.push_back(json{{"type", "delta"}, {"content", *content}});
      }
    }
    const auto reason = choice.find("finish_reason");
    if (reason != choice.end() && reason->is_string()) {
      const std::string& r = reason->get_ref<const std::string&>();
      if (r == "stop") done["stop_reason"] = "end_turn";
      else if (r == "length") done["stop_reason"] = "max_tokens";
      else if (r == "tool_calls" || r == "function_call") done["stop_reason"] = "tool_use";
    }
  }
  events.push_back(done);
  return events;
}

std::string printable(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Chunks read straight from their text: escapes, UTF-8, numbers and faults
// each count as in the parsed document, and a line that does not parse gives
// nothing.
TEST(OpenAiStream, ChunkTextAsTheDocumentReadsIt) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a surrogate pair", R"({"choices":[{"delta":{"content":"\ud83d\ude00 \u00e9\u20ac"}}]})"},
      {"a high surrogate alone", R"({"choices":[{"delta":{"content":"\ud83d x"}}]})"},
      {"a high surrogate before another escape", R"({"choices":[{"delta":{"content":"\ud83d\n"}}]})"},
      {"a low surrogate alone", R"({"choices":[{"delta":{"content":"\ude00"}}]})"},
      {"every short escape", R"({"choices":[{"delta":{"content":"\"\\\/\b\f\n\r\t"}}]})"},
      {"an unknown escape", R"({"choices":[{"delta":{"content":"\x41"}}]})"},
      {"a short \\u escape", R"({"choices":[{"delta":{"content":"\u12"}}]})"},
      {"an escaped key", R"({"\u0069d":"esc","choices":[{"d\u0065lta":{"content":"k"}}]})"},
      {"keys and texts with a special byte at every place of a word",
       R"({"id":"0123456\"789abcdef","choices":[{"delta":{"content":"0123456789\\abc\u0041defghijklm\/"}}],"abcdefgh\nij":1})"},
      {"a key of non-ASCII bytes beside one looked for",
       "{\"id\xC3\xA9\":\"no\",\"id\":\"yes\",\"choices\":[{\"delta\":{\"content\xE2\x82\xAC\":\"x\",\"content\":\"y\"}}]}"},
      {"a long text with a control character late in it",
       "{\"choices\":[{\"delta\":{\"content\":\"0123456789abcdefghijklmnopq\x01rstu\"}}]}"},
      {"a long key cut at the end", R"({"choices_and_more_and_more)"},
      {"UTF-8 text of every length", "{\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}}]}"},
      {"an overlong form", "{\"choices\":[{\"delta\":{\"content\":\"\xC0\xAF\"}}]}"},
      {"an encoded surrogate", "{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}"},
      {"past U+10FFFF", "{\"choices\":[{\"delta\":{\"content\":\"\xF4\x90\x80\x80\"}}]}"},
      {"a cut sequence", "{\"choices\":[{\"delta\":{\"content\":\"\xE2\x82\"}}]}"},
      {"a control character in a string", "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}"},
      {"a byte order mark first", "\xEF\xBB\xBF{\"id\":\"bom\",\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
      {"half a byte order mark", "\xEF\xBB{\"id\":\"bom\"}"},
      {"a NUL after the value", std::string(R"({"id":"nul","choices":[{"delta":{"content":"z"}}]})") + '\0' + "junk"},
      {"a NUL inside", std::string(R"({"id":"nul",)") + '\0' + R"("choices":[]})"},
      {"numbers of every form", R"({"n":[0,-0,12,-3.5e+2,1E-2,0.25,18446744073709551615,-9223372036854775808,123456789012345678901234567890],"id":"n"})"},
      {"a number that underflows", R"({"id":"u","n":1e-400,"choices":[{"delta":{"content":"tiny"}}]})"},
      {"a number that overflows", R"({"id":"o","n":-1.5e400,"choices":[{"delta":{"content":"huge"}}]})"},
      {"an integer past any double", R"({"id":"o","n":)" + std::string(400, '9') + R"(,"choices":[{"delta":{"content":"huge"}}]})"},
      {"malformed numbers", R"({"n":[01]})"},
      {"a point without digits", R"({"n":1.})"},
      {"an exponent without digits", R"({"n":1e+})"},
      {"a plus sign", R"({"n":+1})"},
      {"a trailing comma in an array", R"({"choices":[{"delta":{"content":"t"}},]})"},
      {"a trailing comma in an object", R"({"choices":[{"delta":{"content":"t"},}]})"},
      {"a missing colon", R"({"id" "x"})"},
      {"a literal cut short", R"({"choices":[{"delta":{"content":"t"},"finish_reason":nul}]})"},
      {"text after the value", R"({"id":"x"} {"id":"y"})"},
      {"white space around", " \t{ \"id\" : \"ws\" , \"choices\" : [ { \"delta\" : { \"content\" : \"w\" } } ] }\r\n "},
      {"an empty text", ""},
      {"nesting deeper than the scan follows",
       R"({"x":)" + deep + R"(,"choices":[{"delta":{"content":"after deep"}}],"id":"d"})"},
      {"finish reason and content, repeated choice members",
       R"({"choices":[{"finish_reason":"length","delta":{"content":"a"},"delta":{"content":"b"},"finish_reason":"stop"}]})"},
      {"content of the wrong type after a string", R"({"choices":[{"delta":{"content":"a","content":5}}]})"},
  };
  for (const auto& [name, payload] : cases) {
    const json expected = expected_from_document(payload);
    ASSERT_FALSE(expected.is_null()) << name;
    EXPECT_EQ(openai_events({"data: " + payload, "data: [DONE]"}), expected) << name;
  }
  // Plain bytes are passed over a word at a time: a byte that ends the run, at every place of a word,
  // in a kept text, in a text passed over and in a key.
  for (const std::string special : {"\\\"", "\\\\", "\\u0041", "\x01", "\xC3\xA9", "\xFF"}) {
    for (std::size_t at = 0; at < 17; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(20, 'b');
      for (const std::string& payload :
           {R"({"choices":[{"delta":{"content":")" + text + R"("}}]})",
            R"({"object":")" + text + R"(","choices":[{"delta":{"content":"k"}}]})",
            R"({")" + text + R"(":1,"choices":[{"delta":{"content":"k"}}]})"}) {
        const json expected = expected_from_document(payload);
        ASSERT_FALSE(expected.is_null()) << printable(payload);
        EXPECT_EQ(openai_events({"data: " + payload, "data: [DONE]"}), expected) << printable(payload);
      }
    }
  }
}


// Realistic chunks cut and spliced at random: the reader agrees with the
// parsed document on every one.
TEST(OpenAiStream, MangledChunksAsTheDocumentReadsThem) {
  const std::vector<std::string> seeds = {
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","system_fingerprint":"fp","choices":[{"index":0,"delta":{"content":"token "},"logprobs":null,"finish_reason":null}]})",
      R"({"id":"c2","choices":[{"index":0,"delta":{"role":"assistant","content":"a\"b\\c\n\u00e9\ud83d\ude00 \/"},"finish_reason":"stop"}]})",
      "{\"id\":\"c3\",\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"},\"finish_reason\":\"length\"}],\"n\":[1.5e3,-0,true,false,null]}",
      R"({"choices":[{"delta":{"content":"x","extra":{"a":[{"b":[1,2,{"c":"d"}]}]}}}],"id":"c4","z":"\u0041\t"})",
  };
  const std::string alphabet = std::string("{}[]\",:\\/ 0123456789.eE+-untfralsbx") + '\0' + "\x80\xBF\xC3\xED\xF0\xF4\xFF\xEF";
  std::mt19937 random(20261218);
  std::size_t compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text.erase(at, 1 + random() % 3); break;
        case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 2: text[at] = alphabet[random() % alphabet.size()]; break;
        default: {
          const std::size_t from = random() % text.size();
          text.insert(at, text.substr(from, 1 + random() % 8));
        }
      }
    }
    const json expected = expected_from_document(text);
    if (expected.is_null()) continue;
    ++compared;
    ASSERT_EQ(openai_events({"data: " + text, "data: [DONE]"}), expected) << printable(text);
  }
  EXPECT_GT(compared, 3000u);
}

TEST(OpenAiMessages, BlocksBecomeToolMessagesAndCalls) {
  using namespace domain::ai;
  std::vector<ChatMessage> messages = {
      {"system", "be brief", std::nullopt},
      {"assistant", "ignored", std::vector<ContentBlock>{ToolUse{"c1", "a", json{{"x", 1}}}, ToolUse{"c2", "b", json::object()}}},
      {"user", "ignored",
       std::vector<ContentBlock>{TextBlock{"thanks"}, ToolResult{"c1", ToolResultContent::of_text("ok"), false},
                                 ToolResult{"c2", ToolResultContent::of_json(json{{"rows", 2}}), true}}},
  };
  const json expected = json::parse(R"([{"role":"system","content":"be brief"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},
      {"id":"c2","type":"function","function":{"name":"b","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c1","content":"ok"},
    {"role":"tool","tool_call_id":"c2","content":"{\"rows\":2}"},
    {"role":"user","content":"thanks"}])");
  EXPECT_EQ(ai_providers::openai_convert_messages(messages), expected);
  const json body = ai_providers::openai_build_request_body("m", json::array(), 5, {{"t", "d", json{{"type", "object"}}}});
  EXPECT_EQ(body.dump(),
            R"({"model":"m","messages":[],"stream":true,"max_tokens":5,"tools":[{"type":"function","function":{"name":"t","description":"d","parameters":{"type":"object"}}}]})");
}

json anthropic_events(const std::vector<std::string>& lines) {
  EventLog log;
  auto sink = log.sink();
  ai_providers::AnthropicSseParser parser(sink);
  for (const auto& l : lines) parser.handle_line(l);
  return log.as_json();
}

std::string data(const char* text) { return std::string("data: ") + text; }

TEST(AnthropicStream, EventSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    json events;
  };
  const std::vector<Case> cases = {
      {"usage merges; tool input in fragments, empty fragment kept",
       {data(R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":25,"output_tokens":1}}})"),
        data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})"),
        data(R"({"type":"content_block_stop","index":0})"),
        data(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"q"}})"),
        data(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})"),
        data(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"),
        data(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})"),
        data(R"({"type":"content_block_stop","index":1})"),
        data(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":15}})"),
        "event: message_stop", ": ping", "data:{\"type\":\"message_stop\"}", "data: [DONE]",
        data(R"({"type":"message_stop"})")},
       json::parse(R"([{"type":"tool_use_start","id":"t1","name":"q"},
         {"type":"tool_use_input_delta","id":"t1","partial_json":""},
         {"type":"tool_use_input_delta","id":"t1","partial_json":"{\"a\":"},
         {"type":"tool_use_input_delta","id":"t1","partial_json":"1}"},
         {"type":"tool_use_complete","id":"t1","name":"q","input":{"a":1}},
         {"type":"done","message_id":"m1","usage":{"prompt_tokens":25,"completion_tokens":15,"total_tokens":40},"stop_reason":"max_tokens"}])")},
      {"deltas and stops for closed blocks; bad input; unknown stop reason; no message_stop",
       {data(R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"x"}})"),
        data(R"({"type":"content_block_stop","index":4})"),
        data(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n"}})"),
        data(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{oops"}})"),
        data(R"({"type":"content_block_stop","index":0})"),
        data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
        data(R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})")},
       json::parse(R"([{"type":"tool_use_start","id":"t","name":"n"},
         {"type":"tool_use_input_delta","id":"t","partial_json":"{oops"},
         {"type":"tool_use_complete","id":"t","name":"n","input":{}}])")},
  };
  for (const auto& c : cases) EXPECT_EQ(anthropic_events(c.lines), c.events) << c.name;
}

TEST(AnthropicMessages, SystemAndBlocks) {
  using namespace domain::ai;
  std::vector<ChatMessage> messages = {
      {"system", "first", std::nullopt},
      {"user", "hi", std::nullopt},
      {"system", "second", std::nullopt},
      {"assistant", "", std::vector<ContentBlock>{}},
      {"user", "", std::vector<ContentBlock>{ToolResult{"t", ToolResultContent::of_json(json{{"a", json::array({1, 2})}}), true}}},
  };
  const json body = ai_providers::anthropic_build_request_body("m", ai_providers::anthropic_convert_messages(messages), std::nullopt, {});
  EXPECT_EQ(body.dump(),
            R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"{\"a\":[1,2]}","is_error":true}]}],)"
            R"("max_tokens":2048,"stream":true,"system":"second"})");
}

json gemini_events(const std::vector<std::string>& lines) {
  EventLog log;
  auto sink = log.sink();
  ai_providers::GeminiSseParser parser(sink);
  for (const auto& l : lines) parser.handle_line(l);
  parser.finish();
  return log.as_json();
}

TEST(GeminiStream, EventSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    json events;
  };
  const std::vector<Case> cases = {
      {"text, usage replaced whole, MAX_TOKENS",
       {data(R"({"responseId":"r1","candidates":[{"content":{"parts":[{"text":"Hi"},{"text":""}]}}],"usageMetadata":{"promptTokenCount":2}})"),
        data(R"({"responseId":"r2","candidates":[{"content":{"parts":[]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"candidatesTokenCount":5}})")},
       json::parse(R"([{"type":"delta","content":"Hi"},
         {"type":"done","message_id":"r1","usage":{"prompt_tokens":0,"completion_tokens":5,"total_tokens":0},"stop_reason":"max_tokens"}])")},
      {"function calls get numbered ids and win the stop reason",
       {data(R"({"candidates":[{"content":{"parts":[{"text":"x","functionCall":{"name":"a","args":{"q":1}}},{"functionCall":{"name":"b"}},{"functionCall":{"name":"c","id":""}}]},"finishReason":"STOP"}]})")},
       json::parse(R"([{"type":"delta","content":"x"},
         {"type":"tool_use_start","id":"call_1","name":"a"},
         {"type":"tool_use_input_delta","id":"call_1","partial_json":"{\"q\":1}"},
         {"type":"tool_use_complete","id":"call_1","name":"a","input":{"q":1}},
         {"type":"tool_use_start","id":"call_2","name":"b"},
         {"type":"tool_use_complete","id":"call_2","name":"b","input":{}},
         {"type":"tool_use_start","id":"","name":"c"},
         {"type":"tool_use_complete","id":"","name":"c","input":{}},
         {"type":"done","message_id":"","usage":null,"stop_reason":"tool_use"}])")},
      {"no finish reason, no stop reason", {": c", "data: nope"},
       json::parse(R"([{"type":"done","message_id":"","usage":null}])")},
  };
  for (const auto& c : cases) EXPECT_EQ(gemini_events(c.lines), c.events) << c.name;
}

TEST(GeminiMessages, ToolResultsNameTheirCall) {
  using namespace domain::ai;
  std::vector<ChatMessage> messages = {
      {"system", "sys", std::nullopt},
      {"assistant", "", std::vector<ContentBlock>{TextBlock{""}, ToolUse{"id1", "run", json{{"q", 1}}}}},
      {"user", "", std::vector<ContentBlock>{ToolResult{"id1", ToolResultContent::of_json(json::array({1})), false},
                                             ToolResult{"nope", ToolResultContent::of_json(json{{"k", 1}}), false}}},
      {"user", "", std::vector<ContentBlock>{TextBlock{""}}},
  };
  const json body = ai_providers::gemini_build_request_body(ai_providers::gemini_convert_messages_with_tools(messages),
                                                  ai_providers::gemini_system_instruction(messages), 7, {});
  EXPECT_EQ(body.dump(),
            R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"run","args":{"q":1},"id":"id1"}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"run","response":{"result":[1]},"id":"id1"}},)"
            R"({"functionResponse":{"name":"","response":{"k":1},"id":"nope"}}]}],)"
            R"("systemInstruction":{"parts":[{"text":"sys"}]},"generationConfig":{"maxOutputTokens":7}})");
  EXPECT_EQ(ai_providers::gemini_model_name_filter("models/gemini-2.0-flash"), "gemini-2.0-flash");
  EXPECT_EQ(ai_providers::gemini_model_name_filter("models/text-embedding"), std::nullopt);
  EXPECT_EQ(ai_providers::gemini_model_name_filter("gemin"), std::nullopt);
}

json ollama_events(const std::vector<std::string>& lines) {
  EventLog log;
  auto sink = log.sink();
  ai_providers::OllamaLineParser parser(sink);
  bool going = true;
  for (const auto& l : lines) {
    if (going) going = parser.handle_line(l);
  }
  parser.finish();
  return log.as_json();
}

TEST(OllamaStream, EventSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    json events;
  };
  const std::vector<Case> cases = {
      {"done line ends the reply with its counts",
       {R"({"message":{"content":"Hi"},"done":false,"eval_count":99})", "[1]", "not json",
        R"({"message":{"content":"!"},"done":true,"prompt_eval_count":5,"eval_count":2})",
        R"({"message":{"content":"late"},"done":false})"},
       json::parse(R"([{"type":"delta","content":"Hi"},{"type":"delta","content":"!"},
         {"type":"done","message_id":"","usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7},"stop_reason":"end_turn"}])")},
      {"tool calls: made-up ids, nameless skipped; no done line",
       {R"({"message":{"tool_calls":[{"function":{"name":"a","arguments":{"x":1}}},{"function":{"name":""}},{"id":"k","function":{"name":"b"}}]}})"},
       json::parse(R"([{"type":"tool_use_start","id":"call_1","name":"a"},
         {"type":"tool_use_input_delta","id":"call_1","partial_json":"{\"x\":1}"},
         {"type":"tool_use_complete","id":"call_1","name":"a","input":{"x":1}},
         {"type":"tool_use_start","id":"k","name":"b"},
         {"type":"tool_use_complete","id":"k","name":"b","input":{}},
         {"type":"done","message_id":"","usage":null,"stop_reason":"tool_use"}])")},
      {"zero counts give no usage", {R"({"done":true,"prompt_eval_count":0,"eval_count":0})"},
       json::parse(R"([{"type":"done","message_id":"","usage":null,"stop_reason":"end_turn"}])")},
  };
  for (const auto& c : cases) EXPECT_EQ(ollama_events(c.lines), c.events) << c.name;
}

}  // namespace
}  // namespace korvanest
