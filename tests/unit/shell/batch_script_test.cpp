// The batch the window hands its page, read by a real JavaScript engine with
// the page's own bridge: every channel message and event arrives as the value
// JSON.parse makes of its text, in order and once each, and the messages for
// channels the page does not hold are named in the answer.
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/bridge_script.hpp"

namespace korvanest::shell::gtk {
namespace {

using json = nlohmann::ordered_json;

// What the bridge needs of a page: its window, the message handler, timers.
constexpr const char* kPageStandIn = R"JS(
var window = globalThis;
window.top = window;
window.addEventListener = () => {};
window.webkit = { messageHandlers: { korvanest: { postMessage: () => Promise.resolve('{"ok":true,"value":null}') } } };
var reported = [];
var setTimeout = (f) => { try { f(); } catch (e) { reported.push(String(e)); } };
var crypto = { getRandomValues: (words) => words.fill(7) };
// The first difference between two values ("" when there is none): types,
// prototypes, own keys in their order, and primitives by Object.is (-0 too).
function difference(a, b, path) {
  if (typeof a !== typeof b) return path + ': ' + typeof a + ' against ' + typeof b;
  if (a === null || typeof a !== 'object') return Object.is(a, b) ? '' : path + ': ' + String(a) + ' against ' + String(b);
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return path + ': another prototype';
  const ka = Reflect.ownKeys(a), kb = Reflect.ownKeys(b);
  if (ka.join('\u0001') !== kb.join('\u0001')) return path + ': keys ' + ka.join(',') + ' against ' + kb.join(',');
  for (const k of ka) {
    const d = difference(a[k], b[k], path + '.' + String(k));
    if (d) return d;
  }
  return '';
}
)JS";

class Page {
 public:
  Page() : context_(jsc_context_new()) {
    run(kPageStandIn);
    run(bridge_script("key", json{{"platform", "linux"}}));
  }
  ~Page() { g_object_unref(context_); }

  // The script's value as text; a thrown exception fails the test.
  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.data(), static_cast<gssize>(script.size()));
    // The exception belongs to the context, so its message is read before it is cleared. Left in
    // place, it would be reported again by the next run.
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << "the script threw: " << jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
    }
    std::string text;
    // Undefined becomes "" instead of the word "undefined", so a script without a result and one
    // that gives an empty string look the same to the caller.
    if (value && !jsc_value_is_undefined(value)) {
      char* chars = jsc_value_to_string(value);
      text = chars ? chars : "";
      g_free(chars);
    }
    if (value) g_object_unref(value);
    return text;
  }

  // Makes a global array of strings from the raw bytes. The texts pass through no JavaScript
  // quoting on the way, so JSON.parse in the page reads exactly what the C++ side holds and can
  // serve as the reference.
  void set_strings(const char* name, const std::vector<std::string>& texts) {
    // G_TYPE_NONE ends the argument list at once, which gives an empty array.
    JSCValue* array = jsc_value_new_array(context_, G_TYPE_NONE);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The length is passed along, so a text is not cut at a NUL byte.
      GBytes* bytes = g_bytes_new(texts[i].data(), texts[i].size());
      JSCValue* text = jsc_value_new_string_from_bytes(context_, bytes);
      jsc_value_object_set_property_at_index(array, static_cast<guint>(i), text);
      // The array keeps the string alive from here; only the local references are dropped.
      g_object_unref(text);
      g_bytes_unref(bytes);
    }
    jsc_context_set_value(context_, name, array);
    g_object_unref(array);
  }

 private:
  JSCContext* context_;
};

// Depth counts brackets alone: nested(2) is "[[1]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Runs `work` on a thread with a 256 MiB stack and waits for it. Reading,
// writing and freeing a value 2,000 levels deep recurses once a level, and the
// sanitizer build's frames are several times a plain build's.
void on_large_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{256} << 20);
  pthread_t thread;
  // The plus sign turns the lambda, which captures nothing, into the plain function pointer that
  // pthread_create takes.
  auto run = +[](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // A failed assertion returns from this function only: `work` has then not run, and the caller
  // goes on.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_attr_destroy(&attr);
  // `work` is passed by address and may refer to the caller's locals, so the thread must end
  // before this returns.
  pthread_join(thread, nullptr);
}

// Texts our writers may send, each as the page must see it.
std::vector<std::string> awkward_texts() {
  // The order matters to the test that sends these in two batches: it holds back the text at index
  // 1 and the last two.
  std::vector<std::string> texts = {
      R"({"type":"rows","data":{"rows":[[1,"it's \"quoted\"","back\\slash \\n \\u0041 \\'","line\nbreak\r\n",)"
      R"("\u2028 \u2029 )" "\xe2\x80\xa8 \xe2\x80\xa9" R"(","</script><script>x()</script>","') || (x()) || ('",)"
      R"("",null,true,false]],"rowKeys":["0"]}})",
      "[\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa6\",\"\\u00e9\"]",
      R"([0,-0,0.1,-1.5e-7,1e300,1E5,1e+5,18446744073709551615,123456789012345678901234567890,9007199254740993])",
      R"({"a":1,"a":2,"b":{"a":[]},"":{}})",
      R"({"constructor":1,"toString":2,"hasOwnProperty":3,"__defineGetter__":4,"10":5,"2":6,"b":7,"1":8})",
      R"({"__proto__":{"polluted":true},"x":1})",
      R"({"k":[{"__proto__":[]},{"__proto__":1}]})",
      R"({"\u005f_proto__":1})",
      R"({"_\u005Fproto__":{"p":1}})",
      R"({"s":"\u0000\u001f\ud800 \udfff \ud83d\ude00 \/"})",
      R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[","\"{{{{"])",
      nested(kMaxValueDepth),
      nested(kMaxValueDepth + 1),
      nested(2000),
      R"("just a string")",
      "null",
      "1e-400",
  };
  // A page as the streams send them.
  std::string page = R"({"type":"rows","data":{"rows":[)";
  // Row 2 reads [2,"2000006","row 2 \"q\"",{"k":2},null,true]. With the keys "0" to "499" written
  // below, the message can be sent as first key 0 and count 500.
  for (int r = 0; r < 500; ++r) {
    if (r) page += ',';
    page += "[" + std::to_string(r) + ",\"" + std::to_string(r * 1000003LL) + "\",\"row " + std::to_string(r) +
            " \\\"q\\\"\",{\"k\":" + std::to_string(r) + "},null,true]";
  }
  page += R"(],"rowKeys":[)";
  for (int r = 0; r < 500; ++r) page += (r ? ",\"" : "\"") + std::to_string(r) + "\"";
  page += "]}}";
  texts.push_back(page);
  // Keys counted on from a later page, and keys that only look counted.
  const std::string rows = R"({"type":"rows","data":{"rows":[[1],["],\"rowKeys\":[\"9\"]}}"],[{"k":"\"7\""}]],)";
  // Only the first two lists count on from a whole number. The others skip a number, or hold a key
  // that is not written as the number would be ("01", "-1", "1e2", "", " 4"), or are empty or too
  // large.
  for (const char* keys : {R"(["999999999999997","999999999999998","999999999999999"])", R"(["41","42","43"])",
                           R"(["1","3"])", R"(["01","2"])", R"(["-1","0"])", R"(["1e2","101"])", R"([""])", R"([])",
                           R"(["9999999999999999","10000000000000000"])", R"([" 4"])"}) {
    texts.push_back(rows + R"("rowKeys":)" + keys + "}}");
  }
  return texts;
}

// An item is either written into the script as a JavaScript value or sent as a quoted text for
// JSON.parse. The two readings differ for a "__proto__" key: an object literal sets the prototype,
// while JSON.parse makes an own property.
TEST(BatchItems, TextsThatWouldReadOtherwiseGoAsText) {
  struct Case {
    std::string text;
    bool as_value;
  };
  const Case cases[] = {
      {R"({"a":[1,"b",null]})", true},
      {R"({"__proto__":1})", false},
      {R"(["__proto__"])", false},  // anywhere, to be sure
      {R"({"\u005f_proto__":1})", false},
      {R"({"_\u005Fproto__":1})", false},
      {R"("\u00e9")", false},  // a printable character escaped
      {R"("\u0000\u001f\u2028")", true},
      {R"("\\u0041")", true},  // an escaped backslash, then letters
      {nested(kMaxValueDepth), true},
      {nested(kMaxValueDepth + 1), false},
      {"{\"a\":" + nested(kMaxValueDepth - 1) + "}", true},
      {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[","\"{{{{"])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_as_value(c.text), c.as_value) << c.text;
  // The first number says how to read the item: 2 holds the value itself, 3 a text to parse, 4
  // rows with counted keys. The channel and the message's index follow.
  EXPECT_EQ(channel_item(3, 7, R"({"a":1})"), R"([2,3,7,{"a":1}])");
  EXPECT_EQ(channel_item(3, 8, R"({"__proto__":"x\"y\\z"})"), R"([3,3,8,"{\"__proto__\":\"x\\\"y\\\\z\"}"])");
  // Keys "5" and "6" shrink to the first key 5 and the count 2, and the wrapping around the rows
  // is dropped.
  EXPECT_EQ(channel_item(3, 9, R"({"type":"rows","data":{"rows":[[1],[2]],"rowKeys":["5","6"]}})"),
            R"([4,3,9,[[1],[2]],5,2])");
  // The key list counts on, but the rows hold "__proto__", so the whole message goes as text and
  // no keys are taken out.
  EXPECT_EQ(channel_item(3, 9, R"({"type":"rows","data":{"rows":[["__proto__"]],"rowKeys":["5"]}})"),
            R"([3,3,9,"{\"type\":\"rows\",\"data\":{\"rows\":[[\"__proto__\"]],\"rowKeys\":[\"5\"]}}"])");
  // Events carry their name in place of a channel and an index, with 0 for a value and 1 for a
  // text.
  EXPECT_EQ(event_item("a://b", json{{"n", 1}}), R"([0,"a://b",{"n":1}])");
  EXPECT_EQ(event_item("a://b", json{{"__proto__", 1}}), R"([1,"a://b","{\"__proto__\":1}"])");
}

TEST(BatchItems, OnlyKeysThatCountOnFromAWholeNumberAreLeftToThePage) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counted;  // first key, count
    std::string rows;
  };
  const std::string head = R"({"type":"rows","data":{"rows":)";
  // Writes the one layout in which counted keys are expected: rows, then rowKeys, then two closing
  // braces. The cases that spell out their whole text depart from it, one merely by a line break
  // at the end.
  const auto message = [&](const std::string& rows, const std::string& keys) {
    return head + rows + R"(,"rowKeys":)" + keys + "}}";
  };
  // The page writes the keys again from a first number and a count, so each must be exactly what
  // that number prints as. "07" and "7.0" would come back as "7". The largest key accepted here is
  // 999999999999999, and one more is refused.
  const Case cases[] = {
      {message("[[1]]", R"(["0"])"), std::pair{0, 1}, "[[1]]"},
      {message("[[1],[2],[3]]", R"(["998","999","1000"])"), std::pair{998, 3}, "[[1],[2],[3]]"},
      {message("[[1]]", R"(["999999999999999"])"), std::pair{999999999999999, 1}, "[[1]]"},
      // A text in the rows that ends as the keys do is left in the rows.
      {message(R"([["\"]],\"rowKeys\":[\"3\"]}}"]])", R"(["4"])"), std::pair{4, 1},
       R"([["\"]],\"rowKeys\":[\"3\"]}}"]])"},
      {message("[[1],[2]]", R"(["4","6"])"), std::nullopt, ""},
      {message("[[1],[2]]", R"(["5","4"])"), std::nullopt, ""},
      {message("[[1],[2]]", R"(["4","4"])"), std::nullopt, ""},
      {message("[[1]]", R"(["07"])"), std::nullopt, ""},
      {message("[[1]]", R"(["-7"])"), std::nullopt, ""},
      {message("[[1]]", R"(["7.0"])"), std::nullopt, ""},
      {message("[[1]]", R"(["1000000000000000"])"), std::nullopt, ""},  // past what is written back the same
      {message("[[1]]", R"([""])"), std::nullopt, ""},
      {message("[]", "[]"), std::nullopt, ""},
      {message("[[1]]", R"(["1",""])"), std::nullopt, ""},
      {message("[[1]]", R"(["1",,"2"])"), std::nullopt, ""},
      {message("[[1]]", R"(["a:1"])"), std::nullopt, ""},
      {message("[[1]]", R"(["x,\"rowKeys\":[1"])"), std::nullopt, ""},
      {R"({"type":"meta","data":{"columns":[],"rowKeys":["1"]}})", std::nullopt, ""},
      {R"({"type":"rows","data":{"rows":[],"rowKeys":["1"]}})" "\n", std::nullopt, ""},
      {R"({"type":"rows","data":{"rowKeys":["1"]}})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = counted_rows(c.text);
    // Stops at the first disagreement, since the lines below read both optionals.
    ASSERT_EQ(got.has_value(), c.counted.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->first, c.counted->first) << c.text;
    EXPECT_EQ(got->count, c.counted->second) << c.text;
    // The rows are compared as text: they must be the untouched slice of the message, not a
    // rewritten value.
    EXPECT_EQ(got->rows_json, c.rows) << c.text;
  }
}

// Here the keys stand in the middle of a longer answer, with rows before them and free texts
// after, and either side may hold the same characters as the key list's own ends. The result is a
// position in the text as well as the numbers.
TEST(BatchItems, AnAnswersKeysThatCountOnAreFoundWhereverItsRowsSayOtherwise) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counted;  // first key, count
  };
  // The fields right after the keys are fixed, while `tail` supplies the rest, so a case can put
  // misleading texts behind the list.
  const auto answer = [](const std::string& rows, const std::string& keys, const std::string& tail) {
    return R"({"contractVersion":1,"columns":[],"rows":)" + rows + R"(,"rowKeys":)" + keys +
           R"(,"totalRows":2,"rowsInPage":2,"page":1,"pageSize":0)" + tail + "}";
  };
  const std::string tail = R"(,"warnings":[],"kind":"select","isReadOnly":true)";
  // The last case has the countable key "0" but lacks the other fields of an answer, and is
  // refused for its shape.
  const Case cases[] = {
      {answer("[[1],[2]]", R"(["0","1"])", tail), std::pair{0, 2}},
      {answer("[[1],[2]]", R"(["41","42"])", tail), std::pair{41, 2}},
      // A value among the rows that holds what closes the key list.
      {answer(R"([[{"rowKeys":["5"],"totalRows":1}],[2]])", R"(["0","1"])", tail), std::pair{0, 2}},
      // Texts after the keys that spell it out.
      {answer("[[1],[2]]", R"(["0","1"])",
              R"(,"queryPlan":"],\"totalRows\":1","warnings":["\"],\"totalRows\":"],"kind":"select","isReadOnly":true)"),
       std::pair{0, 2}},
      {answer("[[1],[2]]", R"(["7:1","7:2"])", tail), std::nullopt},
      {answer("[[1],[2]]", R"(["1","0"])", tail), std::nullopt},
      {answer("[]", "[]", tail), std::nullopt},
      {R"({"rows":[[1]],"rowKeys":["0"],"totalRows":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = counted_answer_keys(c.text);
    ASSERT_EQ(got.has_value(), c.counted.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->first, c.counted->first) << c.text;
    EXPECT_EQ(got->count, c.counted->second) << c.text;
    // The items lie inside the list's brackets.
    std::string written;
    // Writing the keys again must give the very bytes between begin and end: 41 and 2 give
    // "41","42" with the quotes and the comma.
    append_counted_keys(written, got->first, got->count);
    EXPECT_EQ(c.text.substr(got->begin, got->end - got->begin), written) << c.text;
    // The 12 characters before begin are the list's opening. The leading comma tells it from the
    // look-alike inside the rows, which follows a brace.
    EXPECT_EQ(c.text.substr(got->begin - 12, 12), R"(,"rowKeys":[)") << c.text;
    EXPECT_EQ(c.text[got->end], ']') << c.text;
  }
}

TEST(BatchItems, ThePageSeesWhatJsonParseMakesOfEachTextInOrder) {
  const auto texts = awkward_texts();
  Page page;
  page.set_strings("texts", texts);
  // Declared with var, these stay global for the later runs. The script's last expression hands
  // back the id the bridge gave the channel, which the items must carry.
  const std::string id = page.run(R"(
    var seen = [];
    var events = [];
    var channel = new __KORVANEST__.Channel((m) => seen.push(m));
    __KORVANEST__.listen('t://e', (e) => events.push(e.payload));
    String(channel.id))");
  const std::uint64_t channel = std::stoull(id);

  // Two batches, the first without message 1: the page holds 2.. back until it
  // comes. Events go between the messages, each the value of a text our JSON
  // reader takes (it refuses lone surrogates); the page gets them as sent.
  std::vector<ScriptPiece> batches[2];
  // Kept per batch because events arrive in batch order, which differs from the order of the
  // texts.
  std::vector<std::string> payloads[2];
  on_large_stack([&] {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Batch 1 gets message 1 and the last two, batch 0 all the others. Adding 2 to i, instead of
      // subtracting it from the size, keeps the unsigned arithmetic from wrapping.
      const int b = i == 1 || i + 2 >= texts.size() ? 1 : 0;
      batches[b].push_back(ScriptPiece{channel_item(channel, i, texts[i]), {}, [](bool) {}});
      // With exceptions off, a refused text gives a discarded value. It still goes out as a
      // channel message, but has no event.
      const json payload = json::parse(texts[i], nullptr, false);
      if (payload.is_discarded()) continue;
      batches[b].push_back(ScriptPiece{event_item("t://e", payload), {}, {}});
      // The expected text is what script_json writes for the parsed value, not the original: 1E5,
      // for one, need not be written back the same way.
      payloads[b].push_back(script_json(payload));
    }
  });
  // Now in the order the page receives them: the events of batch 0, then those of batch 1.
  payloads[0].insert(payloads[0].end(), payloads[1].begin(), payloads[1].end());
  page.set_strings("payloads", payloads[0]);
  // Placed last, so its position in the batch is the size less one, which is the answer expected
  // below.
  batches[0].push_back(ScriptPiece{channel_item(channel + 1, 0, "{}"), {}, [](bool) {}});  // a channel it does not hold

  EXPECT_EQ(page.run(batch_script(batches[0])), std::to_string(batches[0].size() - 1));
  // Only message 0 could be delivered. Those from 2 on are held back, yet the answer above does
  // not name them as refused.
  EXPECT_EQ(page.run("String(seen.length)"), "1");
  // Message 1 comes first in this batch and releases the ones held back; the last two follow. An
  // empty answer means no message was refused.
  EXPECT_EQ(page.run(batch_script(batches[1])), "");
  EXPECT_EQ(page.run("String(seen.length)"), std::to_string(texts.size()));
  // Equal pairs give "" and are filtered out, so an empty result means no differences, and a
  // failure lists each message that differs.
  EXPECT_EQ(page.run(R"(
    texts.map((text, i) => difference(seen[i], JSON.parse(text), 'message ' + i)).filter(Boolean).join('\n'))"),
            "");
  // The count stands in front because the comparison walks the payloads and would not notice
  // events beyond them.
  EXPECT_EQ(page.run(R"(
    String(events.length) + ' ' +
    payloads.map((text, i) => difference(events[i], JSON.parse(text), 'event ' + i)).filter(Boolean).join('\n'))"),
            std::to_string(payloads[0].size()) + " ");
  EXPECT_EQ(page.run("reported.join('\\n')"), "");
}

// Takes the items out of the script and reads them without the bridge, so the form of the items is
// tested apart from their delivery.
TEST(BatchItems, ReadAsDeclaredJsonTheItemsAreJsonParsesValuesToo) {
  const auto texts = awkward_texts();
  Page page;
  page.set_strings("texts", texts);
  std::vector<ScriptPiece> pieces;
  // The channel number is arbitrary, as nothing is delivered to it.
  for (std::size_t i = 0; i < texts.size(); ++i) pieces.push_back(ScriptPiece{channel_item(1, i, texts[i]), {}, {}});
  std::string script = batch_script(pieces);
  const std::string head = "__KORVANEST_IPC__.batch(";
  // The slice below relies on this exact opening and on the closing parenthesis.
  ASSERT_EQ(script.compare(0, head.size(), head), 0);
  ASSERT_EQ(script.back(), ')');
  page.run("var items = " + script.substr(head.size(), script.size() - head.size() - 1));
  // Decodes each item by its first number. For kind 4 the keys are made again from the first one,
  // so 41 and 3 give "41", "42", "43", as the page must do.
  EXPECT_EQ(page.run(R"(
    const counted = (rows, first, count) =>
      ({ type: 'rows', data: { rows, rowKeys: Array.from({ length: count }, (_, k) => String(first + k)) } });
    const message = (item) =>
      item[0] === 3 ? JSON.parse(item[3]) : item[0] === 4 ? counted(item[3], item[4], item[5]) : item[3];
    texts.map((text, i) => difference(message(items[i]), JSON.parse(text), 'message ' + i)).filter(Boolean).join('\n'))"),
            "");
  // The page of 500 rows, and the first and two of the last texts.
  EXPECT_EQ(page.run("String(items.filter((item) => item[0] === 4).length)"), "4");
}

}  // namespace
}  // namespace korvanest::shell::gtk
