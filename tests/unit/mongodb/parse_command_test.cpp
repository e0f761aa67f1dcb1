// Statement text to MongoCommand: each method's arguments, chains, options and
// the refusals with their exact messages.
#include <gtest/gtest.h>

#include "providers/database/mongodb/command/mongo_command.hpp"
#include "providers/database/mongodb/command/shell_text.hpp"
#include "support/app_error.hpp"

namespace mongo = korvanest::providers::database::mongodb;
namespace cmd = mongo::cmd;

namespace {

// Relaxed JSON prints integers as bare numbers, so the tables below stay readable but do not tell
// an Int32 from an Int64.
std::string doc(const mongo::BsonDocument& d) { return d.relaxed_json(); }
// The dash keeps an absent option apart from an empty document, which prints as "{ }".
std::string opt(const std::optional<mongo::BsonDocument>& d) { return d ? doc(*d) : "-"; }
// Likewise an explicit zero prints as "0" and an absent number as "-", so limit(0) and no limit at
// all can be told apart.
std::string opt(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; }
std::string flag(bool b) { return b ? "1" : "0"; }

// One line per command: its operation, then its fields in declaration order.
std::string describe(const mongo::MongoCommand& command) {
  // The visitor is one generic lambda. Because the branches are if constexpr, only the branch for
  // the actual command type is compiled, and each may use fields that the other types lack.
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Find>) {
          return "Find " + c.collection + " " + doc(c.filter) + " proj=" + opt(c.projection) +
                 " sort=" + opt(c.sort) + " skip=" + opt(c.skip) + " limit=" + opt(c.limit);
        } else if constexpr (std::is_same_v<T, cmd::FindOne>) {
          return "FindOne " + c.collection + " " + doc(c.filter);
        } else if constexpr (std::is_same_v<T, cmd::Count>) {
          return "Count " + c.collection + " " + doc(c.filter);
        } else if constexpr (std::is_same_v<T, cmd::EstimatedDocumentCount>) {
          return "EstimatedDocumentCount " + c.collection;
        } else if constexpr (std::is_same_v<T, cmd::Distinct>) {
          return "Distinct " + c.collection + " " + c.key;
        } else if constexpr (std::is_same_v<T, cmd::Aggregate>) {
          // Each stage is followed by a semicolon, so the number of stages shows in the text: an
          // empty pipeline prints "[]", one stage prints "[{ ... };]".
          std::string s = "Aggregate " + c.collection + " [";
          for (const auto& stage : c.pipeline) s += doc(stage) + ";";
          return s + "] " + doc(c.options);
        } else if constexpr (std::is_same_v<T, cmd::Insert>) {
          // The documents follow in the order they are stored, so an expected line also pins the
          // insertion order.
          std::string s = "Insert " + c.collection;
          for (const auto& d : c.documents) s += " " + doc(d);
          return s;
        } else if constexpr (std::is_same_v<T, cmd::Update>) {
          return "Update " + c.collection + " " + doc(c.filter) + " " + doc(c.update) + " multi=" + flag(c.multi) +
                 " upsert=" + flag(c.upsert);
        } else if constexpr (std::is_same_v<T, cmd::Replace>) {
          return "Replace " + c.collection + " " + doc(c.filter) + " " + doc(c.replacement) +
                 " upsert=" + flag(c.upsert);
        } else if constexpr (std::is_same_v<T, cmd::Delete>) {
          return "Delete " + c.collection + " " + doc(c.filter) + " multi=" + flag(c.multi);
        } else if constexpr (std::is_same_v<T, cmd::FindAndModify>) {
          // One command type serves update, replace and delete. A deletion prints update=- and
          // remove=1, while the other two print their document after update= and remove=0.
          return "FindAndModify " + c.collection + " " + doc(c.filter) + " update=" + opt(c.update) +
                 " remove=" + flag(c.remove) + " new=" + flag(c.return_new) + " upsert=" + flag(c.upsert) +
                 " proj=" + opt(c.projection) + " sort=" + opt(c.sort);
        } else if constexpr (std::is_same_v<T, cmd::DropCollection>) {
          return "DropCollection " + c.collection;
        } else if constexpr (std::is_same_v<T, cmd::CreateCollection>) {
          return "CreateCollection " + c.name;
        } else if constexpr (std::is_same_v<T, cmd::DropDatabase>) {
          return "DropDatabase";
        } else if constexpr (std::is_same_v<T, cmd::CreateIndex>) {
          return "CreateIndex " + c.collection + " " + doc(c.keys) + " " + doc(c.options);
        } else if constexpr (std::is_same_v<T, cmd::ListIndexes>) {
          return "ListIndexes " + c.collection;
        } else if constexpr (std::is_same_v<T, cmd::DropIndex>) {
          // The index is either a name or a key document. The prefixes name= and keys= show which
          // alternative the parser chose, and std::get for the document holds once the string has
          // been ruled out.
          if (const auto* name = std::get_if<std::string>(&c.index)) return "DropIndex " + c.collection + " name=" + *name;
          return "DropIndex " + c.collection + " keys=" + doc(std::get<mongo::BsonDocument>(c.index));
        } else if constexpr (std::is_same_v<T, cmd::RunCommand>) {
          return "RunCommand " + doc(c.command);
        } else if constexpr (std::is_same_v<T, cmd::ListDatabases>) {
          return "ListDatabases";
        } else {
          // Whatever type has no branch of its own ends up here. A command type added to the
          // variant needs a branch above, or it would be described as ListCollections.
          return "ListCollections";
        }
      },
      command);
}

// Folds success and refusal into one string, so a single table can hold both. A refusal becomes
// "error: " plus its message, and its code is checked here for every row. Exceptions of other
// types are not caught and fail the test.
std::string run(std::string_view text) {
  try {
    return describe(mongo::parse_mongo_command(text));
  } catch (const korvanest::AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001") << text;
    return "error: " + e.message();
  }
}

// Both members are C strings, so neither a statement nor an expected result can contain a zero
// byte.
struct Case {
  const char* text;
  const char* result;
};

void check(std::initializer_list<Case> cases) {
  // The statement is streamed into the failure message because all the rows fail on this same
  // line.
  for (const auto& c : cases) EXPECT_EQ(run(c.text), c.result) << c.text;
}

TEST(ParseMongoCommand, StatementForms) {
  // Methods differ in how they treat arguments. dropDatabase(1, 2) ignores them, while runCommand
  // needs exactly one and separates a wrong count from a wrong type. With only one name after db,
  // as in db.find(), the name is taken as a database method, hence the message without a
  // collection.
  check({
      {"show dbs", "ListDatabases"},
      {"  show databases ;\n", "ListDatabases"},
      {"\u00a0show collections\u3000", "ListCollections"},
      {"db.getCollectionNames()", "ListCollections"},
      {"db.getCollection('orders')", "error: getCollection() needs a following operation"},
      {"db.getCollection(1).find()", "error: getCollection() expects a collection name string"},
      {"db.find()", "error: unsupported method: db.find()"},
      {"db.a.b.find()", "Find a.b { } proj=- sort=- skip=- limit=-"},
      {"db.getCollection('a.b').find()", "Find a.b { } proj=- sort=- skip=- limit=-"},
      {"db['a\\u0062'].find()", "Find ab { } proj=- sort=- skip=- limit=-"},
      {"db.c.nope()", "error: unsupported method: db.c.nope()"},
      {"db.createCollection('new one')", "CreateCollection new one"},
      {"db.createCollection()", "error: createCollection() expects a collection name string"},
      {"db.dropDatabase(1, 2)", "DropDatabase"},
      {"db.runCommand({ping: 1})", "RunCommand { \"ping\" : 1 }"},
      {"db.runCommand()", "error: runCommand() expects a single command document"},
      {"db.runCommand(1)", "error: Expected a document, got Int32"},
  });
}

// A later call in the chain replaces an earlier one, and a call without an argument clears it:
// limit(5).limit() ends as limit=-, and sort({a: 1}).sort() as sort=-. The argument of limit() is
// checked in two steps with separate messages: '5' is not a number, whereas 2.5 and -1 are numbers
// but not non-negative integers.
TEST(ParseMongoCommand, FindAndItsChain) {
  // count() turns the Find into a Count that keeps only the filter. The sort before it is dropped,
  // and what follows is not even checked, so limit('x') passes. findOne with a projection becomes
  // a Find with limit=1. Collections starting with "system." get limit=1000 when the chain sets
  // none; an explicit limit(0) is kept, and "systemx" does not match because the dot belongs to
  // the prefix.
  check({
      {"db.c.find()", "Find c { } proj=- sort=- skip=- limit=-"},
      {"db.c.find({}, {}, {})", "error: find() accepts at most 2 arguments (filter, projection)"},
      {"db.c.find({status: 'open'}).sort({ts: -1})",
       "Find c { \"status\" : \"open\" } proj=- sort={ \"ts\" : -1 } skip=- limit=-"},
      {"db.c.find({a: 1}, {b: 1}).skip(10).limit(5).pretty()",
       "Find c { \"a\" : 1 } proj={ \"b\" : 1 } sort=- skip=10 limit=5"},
      {"db.c.find().limit(5).limit()", "Find c { } proj=- sort=- skip=- limit=-"},
      {"db.c.find().sort({a: 1}).sort()", "Find c { } proj=- sort=- skip=- limit=-"},
      {"db.c.find().limit(-1)", "error: limit() argument must be a non-negative integer"},
      {"db.c.find().limit(2.5)", "error: limit() argument must be a non-negative integer"},
      {"db.c.find().limit('5')", "error: limit() argument must be a number"},
      {"db.c.find({a: 1}).sort({b: 1}).count()", "Count c { \"a\" : 1 }"},
      {"db.c.find().count().limit('x')", "Count c { }"},
      {"db.c.findOne({x: 1})", "FindOne c { \"x\" : 1 }"},
      {"db.c.findOne({x: 1}, {y: 1})", "Find c { \"x\" : 1 } proj={ \"y\" : 1 } sort=- skip=- limit=1"},
      {"db.system.users.find()", "Find system.users { } proj=- sort=- skip=- limit=1000"},
      {"db.system.users.find().limit(0)", "Find system.users { } proj=- sort=- skip=- limit=0"},
      {"db.systemx.find()", "Find systemx { } proj=- sort=- skip=- limit=-"},
      {"db.c.find({_id: ObjectId('zz')})",
       "error: ObjectId(\"zz\") is not an ObjectId: it must be exactly 24 hexadecimal digits"},
      {"db.c.find(1)", "error: Expected a document, got Int32"},
  });
}

// The argument rules vary by method. count() and deleteMany() refuse a second argument even if it
// is empty, while estimatedDocumentCount() ignores what it is given, and a limit() chained to
// aggregate() is ignored too. A missing filter means all documents: deleteMany() gives the filter
// { } with multi=1. distinct() takes the field name and nothing else.
TEST(ParseMongoCommand, OtherCollectionMethods) {
  // Options may not name a field that the command itself fills, such as pipeline, aggregate, $db
  // or key; others, like cursor, pass through unchanged. Flags need a real boolean, so upsert:
  // 'yes' gives upsert=0. returnDocument is case-sensitive: 'after' gives new=1, 'After' gives
  // new=0. When both spellings are present, returnDocument: 'after' outweighs returnNewDocument:
  // false.
  check({
      {"db.c.count({a: 1}, {})", "error: count() accepts at most 1 argument"},
      {"db.c.countDocuments()", "Count c { }"},
      {"db.c.estimatedDocumentCount({whatever: 1})", "EstimatedDocumentCount c"},
      {"db.c.distinct('k')", "Distinct c k"},
      {"db.c.distinct('k', {})", "error: distinct() expects a single field name string"},
      {"db.c.aggregate([]).limit(1)", "Aggregate c [] { }"},
      {"db.c.aggregate([{$match: {a: 1}}], {allowDiskUse: true})",
       "Aggregate c [{ \"$match\" : { \"a\" : 1 } };] { \"allowDiskUse\" : true }"},
      {"db.c.aggregate([], {pipeline: [{$out: 'victim'}]})",
       "error: aggregate() options cannot set \"pipeline\": it is a field of the command itself"},
      {"db.c.aggregate([], {aggregate: 'other'})",
       "error: aggregate() options cannot set \"aggregate\": it is a field of the command itself"},
      {"db.c.aggregate([], {'$db': 'admin'})",
       "error: aggregate() options cannot set \"$db\": it is a field of the command itself"},
      {"db.c.aggregate([], {cursor: {batchSize: 5}})", "Aggregate c [] { \"cursor\" : { \"batchSize\" : 5 } }"},
      {"db.c.createIndex({a: 1}, {key: {b: 1}})",
       "error: createIndex() options cannot set \"key\": it is a field of the command itself"},
      {"db.c.aggregate({})", "error: Aggregation pipeline must be an array"},
      {"db.c.aggregate([1])", "error: Pipeline stage must be a document, got Int32"},
      {"db.c.aggregate()", "error: aggregate() expects (pipeline) or (pipeline, options)"},
      {"db.c.insertOne({a: 1})", "Insert c { \"a\" : 1 }"},
      {"db.c.insertOne()", "error: insertOne() expects a single document"},
      {"db.c.insertMany({a: 1})", "error: insertMany() expects an array of documents"},
      {"db.c.insertMany([{a: 1}, 2])", "error: Expected a document, got Int32"},
      {"db.c.insertMany([{a: 1}, {b: 2}])", "Insert c { \"a\" : 1 } { \"b\" : 2 }"},
      {"db.c.updateOne({a: 1}, {$set: {b: 2}}, {upsert: 'yes'})",
       "Update c { \"a\" : 1 } { \"$set\" : { \"b\" : 2 } } multi=0 upsert=0"},
      {"db.c.updateMany({}, {$set: {b: 2}}, {upsert: true})",
       "Update c { } { \"$set\" : { \"b\" : 2 } } multi=1 upsert=1"},
      {"db.c.updateOne({})", "error: update() expects (filter, update)"},
      {"db.c.replaceOne({a: 1}, {b: 2}, 'not options')", "Replace c { \"a\" : 1 } { \"b\" : 2 } upsert=0"},
      {"db.c.replaceOne({a: 1})", "error: replaceOne() expects (filter, replacement)"},
      {"db.c.deleteOne({a: 1})", "Delete c { \"a\" : 1 } multi=0"},
      {"db.c.deleteMany()", "Delete c { } multi=1"},
      {"db.c.deleteMany({}, {})", "error: deleteMany() accepts at most 1 argument"},
      {"db.c.findOneAndUpdate({}, {$inc: {n: 1}}, {returnDocument: 'after'})",
       "FindAndModify c { } update={ \"$inc\" : { \"n\" : 1 } } remove=0 new=1 upsert=0 proj=- sort=-"},
      {"db.c.findOneAndUpdate({}, {$inc: {n: 1}}, {returnDocument: 'After'})",
       "FindAndModify c { } update={ \"$inc\" : { \"n\" : 1 } } remove=0 new=0 upsert=0 proj=- sort=-"},
      {"db.c.findOneAndReplace({}, {n: 1}, {returnNewDocument: false, returnDocument: 'after', sort: {a: 1}})",
       "FindAndModify c { } update={ \"n\" : 1 } remove=0 new=1 upsert=0 proj=- sort={ \"a\" : 1 }"},
      {"db.c.findOneAndUpdate({})", "error: findOneAndUpdate() / findOneAndReplace() expects (filter, update)"},
      {"db.c.findOneAndDelete({a: 1}, {projection: {b: 1}})",
       "FindAndModify c { \"a\" : 1 } update=- remove=1 new=0 upsert=0 proj={ \"b\" : 1 } sort=-"},
      {"db.c.findOneAndDelete()", "error: findOneAndDelete() expects (filter)"},
      {"db.c.createIndex({a: 1}, {unique: true})", "CreateIndex c { \"a\" : 1 } { \"unique\" : true }"},
      {"db.c.createIndex()", "error: createIndex() expects (keys) or (keys, options)"},
      {"db.c.getIndexes()", "ListIndexes c"},
      {"db.c.dropIndex('a_1')", "DropIndex c name=a_1"},
      {"db.c.dropIndex({a: 1})", "DropIndex c keys={ \"a\" : 1 }"},
      {"db.c.dropIndex(5)", "error: Expected a document, got Int32"},
      {"db.c.drop()", "DropCollection c"},
  });
}

TEST(ParseMongoCommand, StringsAndNumbers) {
  // 9223372036854775807 stays an integer, and one more turns into a double. Exponents out of range
  // give an infinity or 0.0, while -0 reads as the integer 0. Dates drop the fraction of a
  // millisecond, so 1.5 becomes .001Z, and are refused beyond 8.64e15 ms. ObjectId insists on 24
  // hexadecimal digits: the value ending in the letter "l" has the right length and still fails. A
  // UUID is stored as a binary of subtype 4.
  check({
      {"db.c.find({s: '\\u00e9'})", "Find c { \"s\" : \"é\" } proj=- sort=- skip=- limit=-"},
      {"db.c.find({s: '\\u00e9x'})", "Find c { \"s\" : \"éx\" } proj=- sort=- skip=- limit=-"},
      {"db.c.find({s: '\\u12'})", "error: Invalid escape \"\\u12\" in a string: \\u takes exactly four hexadecimal digits"},
      {"db.c.find({s: \"\\u12\"})", "error: Invalid escape \"\\u12\" in a string: \\u takes exactly four hexadecimal digits"},
      {"db.c.find({s: '\\uZZZZ'})", "error: Invalid escape \"\\uZZZZ\" in a string: \\u takes exactly four hexadecimal digits"},
      {"db.c.find({s: '\\u{1F600}'})", "Find c { \"s\" : \"😀\" } proj=- sort=- skip=- limit=-"},
      {"db.c.find({s: '\\x41\\x4a'})", "Find c { \"s\" : \"AJ\" } proj=- sort=- skip=- limit=-"},
      {"db.c.find({s: '\\x4'})", "error: Invalid escape \"\\x4\" in a string: \\x takes exactly two hexadecimal digits"},
      {"db.c.find({s: 'a\\0b'})", "Find c { \"s\" : \"a\\u0000b\" } proj=- sort=- skip=- limit=-"},
      {"db.c.find({s: '\\01'})", "error: Invalid escape \"\\0\" in a string: octal escapes are not taken; write \\x or \\u escapes"},
      {"db.c.find({s: '\\v|\\q'})", "Find c { \"s\" : \"\\u000b|q\" } proj=- sort=- skip=- limit=-"},
      {"db.c.find({s: '\\ud800'})",
       "error: Invalid escape \"\\ud800\" in a string: a lone surrogate cannot be stored in a BSON string (UTF-8)"},
      {"db.c.find({s: '\\q\\'\\\\'})", "Find c { \"s\" : \"q'\\\\\" } proj=- sort=- skip=- limit=-"},
      {"db.c.find({s: '\\uD83D\\uDE00'})", "Find c { \"s\" : \"😀\" } proj=- sort=- skip=- limit=-"},
      {"db.c.find({n: 9223372036854775807})",
       "Find c { \"n\" : 9223372036854775807 } proj=- sort=- skip=- limit=-"},
      {"db.c.find({n: 9223372036854775808})",
       "Find c { \"n\" : 9223372036854775808.0 } proj=- sort=- skip=- limit=-"},
      {"db.c.find({n: -0})", "Find c { \"n\" : 0 } proj=- sort=- skip=- limit=-"},
      // Beyond the largest float, as JavaScript reads it.
      {"db.c.find({n: 1e400, m: -1e400, z: 1e-400})",
       "Find c { \"n\" : { \"$numberDouble\" : \"Infinity\" }, \"m\" : { \"$numberDouble\" : \"-Infinity\" }, "
       "\"z\" : 0.0 } proj=- sort=- skip=- limit=-"},
      {"db.c.find({d: new Date(1e300)})",
       "error: Date(1e300) is an Invalid Date: a date lies within 8.64e15 ms (about 275,000 years) of 1970"},
      {"db.c.find({d: new Date(1.5)})",
       "Find c { \"d\" : { \"$date\" : \"1970-01-01T00:00:00.001Z\" } } proj=- sort=- skip=- limit=-"},
      // A slash inside a character class does not end the expression.
      {"db.c.find({r: /[/]/, s: /a[^/\\]]+\\/b/i})",
       "Find c { \"r\" : { \"$regularExpression\" : { \"pattern\" : \"[/]\", \"options\" : \"\" } }, \"s\" : { "
       "\"$regularExpression\" : { \"pattern\" : \"a[^/\\\\]]+\\\\/b\", \"options\" : \"i\" } } } proj=- sort=- "
       "skip=- limit=-"},
      {"db.c.find({n: NumberInt(3.0)})", "error: Invalid BSON/EJSON document: Number \"3.0\" is invalid"},
      {"db.c.find({n: NaN, i: Infinity, k: MinKey(), m: MaxKey})",
       "Find c { \"n\" : { \"$numberDouble\" : \"NaN\" }, \"i\" : { \"$numberDouble\" : \"Infinity\" }, \"k\" : { \"$minKey\" : 1 }, \"m\" : { \"$maxKey\" : 1 } } proj=- sort=- skip=- limit=-"},
      {"db.c.find({d: ISODate('2024-01-01'), e: new Date(0)})",
       "Find c { \"d\" : { \"$date\" : \"2024-01-01T00:00:00Z\" }, \"e\" : { \"$date\" : \"1970-01-01T00:00:00Z\" } } proj=- sort=- skip=- limit=-"},
      {"db.c.find({r: /^a/gi})", "error: /^a/gi: unknown regular expression flag 'g' (MongoDB takes i, m, s, x and u)"},
      {"db.c.updateMany({}, {$set: {price: NumberDecimal('12,50')}})", "error: NumberDecimal(\"12,50\") is not a decimal number"},
      {"db.c.deleteOne({_id: ObjectId('507f1f77bcf86cd79943901l')})",
       "error: ObjectId(\"507f1f77bcf86cd79943901l\") is not an ObjectId: it must be exactly 24 hexadecimal digits"},
      {"db.c.find({u: UUID('00112233-4455-6677-8899-aabbccddeeff')})",
       "Find c { \"u\" : { \"$binary\" : { \"base64\" : \"ABEiM0RVZneImaq7zN3u/w==\", \"subType\" : \"04\" } } } "
       "proj=- sort=- skip=- limit=-"},
  });
}

TEST(ParseMongoCommand, SyntaxErrorsCarryTheSixLineText) {
  // The position points at the first character that does not fit: "show " takes five columns, so
  // "tables" starts at 1:6, and the caret stands under its "t".
  EXPECT_EQ(run("show tables"),
            "error: Invalid MongoDB query:  --> 1:6\n  |\n1 | show tables\n  |      ^---\n  |\n  = expected show_target");
  // Three blanks are reported as an empty line at column 1, so the quoted line is the text without
  // its surrounding blanks.
  EXPECT_EQ(run("   "), "error: Invalid MongoDB query:  --> 1:1\n  |\n1 | \n  | ^---\n  |\n  = expected query");
}

// Calls the unescaping directly, without a statement around it. That allows inputs such as a
// backslash before a line break, which disappears together with the break whether it is LF or CR
// LF.
TEST(ShellText, EscapesAsJavaScriptReadsThemOrRefused) {
  struct Case {
    // The characters between the quotes, without the quotes. The doubled backslashes are C++
    // escapes: "\\x41" is the four characters \x41, which give "A".
    const char* raw;
    const char* text;  // null: refused
  } cases[] = {
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\u00e9\\u{e9}", "\xC3\xA9\xC3\xA9"},
      {"\\x41", "A"},
      {"a\\\nb", "ab"},  // a line continuation
      {"a\\\r\nb", "ab"},
      {"\\'\\\"\\\\", "'\"\\"},
      {"\\uD83D", nullptr},
      {"\\uDE00\\uD83D", nullptr},
      {"\\uD83Dx", nullptr},
      {"\\u+41", nullptr},
      {"\\u{110000}", nullptr},
      {"\\u{}", nullptr},
      {"\\u{41", nullptr},
      {"\\xg1", nullptr},
      {"\\7", nullptr},
  };
  // A row passes in one of two ways: the call returns and text is set, or it throws and text is
  // null. Either mismatch is reported with the raw input.
  for (const auto& c : cases) {
    try {
      const std::string out = mongo::unescape_shell_string(c.raw);
      EXPECT_TRUE(c.text) << c.raw << " gave " << out;
      // The guard is needed because EXPECT_TRUE does not stop the test, and comparing a
      // std::string with a null pointer is undefined.
      if (c.text) EXPECT_EQ(out, c.text) << c.raw;
    } catch (const korvanest::AppError& e) {
      EXPECT_FALSE(c.text) << c.raw << ": " << e.message();
      EXPECT_EQ(e.code(), "QUERY_001");
    }
  }
  // Kept out of the table because its result is a single zero byte: as a C string that would look
  // empty, whereas std::string(1, '\0') has length 1.
  EXPECT_EQ(mongo::unescape_shell_string(std::string_view("\\0", 2)), std::string(1, '\0'));
}

}  // namespace

namespace {

// The import writes its batches as db.getCollection("<name>").insertMany([...])
// with JSON documents, read by a JSON reader rather than the shell grammar:
// each text must give exactly the documents the grammar gives (a blank after
// "insertMany(" sends the same text the grammar's way).
TEST(ParseCommand, TheImportsInsertManyGivesTheGrammarsDocuments) {
  // Only equal results are required here, not which reader produced them, so the list may mix
  // texts for either. Many rows sit on a boundary, such as 2147483647 and 2147483648 for the
  // integer type. The wide rows have 17 different keys followed by a second k5, and 18 different
  // keys with no repeat.
  const std::vector<std::string> documents = {
      R"([{"_id":1,"n":0,"neg":-5,"zero":-0,"big":9223372036854775807,"bigger":9223372036854775808,"i32":2147483647,"i64":2147483648,"n64":-2147483649}])",
      R"([{"huge":18446744073709551616,"f":1.5,"e":1e3,"tiny":1e-400,"x":-2.50}])",
      R"([{"s":"line\nnext \"q\" \\ \/ \u00e9 \ud83d\ude00","t":"","u":null,"b":true,"c":false}])",
      R"([{"a":{"b":[1,{"c":[]}],"d":{}},"a":2}, {"$set":1}, {"k.dot":"v","$oid":"x"}])",
      R"([{"id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"d":{"$date":"2024-01-02T03:04:05Z"}}])",
      R"([{"n":{"$numberLong":"9007199254740993"},"m":{"$numberDecimal":"12.50"}}])",
      // Several documents of different shapes, nested arrays and documents.
      R"([{"a":[[1,[2,[]]],{"b":[{"c":null}]}],"e":{}},{"x":"y"},{"z":[{"q":{"r":[true]}}]}])",
      // A key given twice inside a nested document, and in a wide one.
      R"([{"ok":1},{"a":{"x":1,"y":2,"x":3}}])",
      R"([{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k5":"again"}])",
      R"([{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17}])",
      // An extended-JSON wrapper deep inside, after plain documents.
      R"([{"a":1},{"b":{"c":[{"$oid":"65a1b2c3d4e5f60718293a4b"}]}}])",
      // Deeper than the direct reader goes.
      "[{\"deep\":" + std::string(80, '[') + "1" + std::string(80, ']') + "}]",
      // Integers past 18 digits, the edges of the double range, escapes in keys
      // (one of them the same key again, one a '$'), raw multi-byte text.
      R"([{"d18":-999999999999999999,"d19":1000000000000000000,"sub":5e-324,"max":1.7976931348623157e308}])",
      R"([{"k\u00e9y":1,"k\"q":2,"\u20ac":3}, {"a":1,"\u0061":2}, {"\u0024set":1}])",
      "[{\"raw\":\"\x7f \xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80\"}]",
  };
  for (const auto& d : documents) {
    // The two statements differ only in the blank after the parenthesis. The collection name
    // contains escaped quotes and a dot, so that reading the name is tested along with the
    // documents.
    const std::string fast = "db.getCollection(\"my \\\"coll\\\".x\").insertMany(" + d + ")";
    const std::string grammar = "db.getCollection(\"my \\\"coll\\\".x\").insertMany( " + d + ")";
    // Neither call is expected to throw. A refusal by either reader would leave the loop through
    // the exception and fail the test.
    const auto a = mongo::parse_mongo_command(fast);
    const auto b = mongo::parse_mongo_command(grammar);
    // get_if returns null for any other command, and the assertion below ends the test before x or
    // y is dereferenced.
    const auto* x = std::get_if<cmd::Insert>(&a);
    const auto* y = std::get_if<cmd::Insert>(&b);
    ASSERT_TRUE(x && y) << d;
    // Compared with the literal as well as with each other, because both readers could make the
    // same mistake: my \"coll\".x must come out as my "coll".x.
    EXPECT_EQ(x->collection, "my \"coll\".x");
    EXPECT_EQ(x->collection, y->collection);
    // Has to be an assertion that stops the test, since the loop indexes both lists by the length
    // of the first.
    ASSERT_EQ(x->documents.size(), y->documents.size()) << d;
    for (std::size_t i = 0; i < x->documents.size(); ++i) {
      // Canonical JSON writes the number type out, as $numberInt or $numberLong, so a 1 stored in
      // different widths is noticed. The relaxed form used by the tables above would print both
      // alike.
      EXPECT_EQ(x->documents[i].canonical_json(), y->documents[i].canonical_json()) << d;
    }
  }
  // What the JSON reader does not take is the grammar's to read or refuse.
  for (const std::string& text : {std::string(R"(db.getCollection("c").insertMany([{a: 1}]))"),
                                  std::string(R"(db.getCollection("c").insertMany([{"a": ObjectId("65a1b2c3d4e5f60718293a4b")}]))")}) {
    // An unquoted key and an ObjectId(...) call are shell syntax but not JSON, so an Insert with
    // one document shows that the statement reached the grammar.
    const auto command = mongo::parse_mongo_command(text);
    // Checked before std::get, which would otherwise throw std::bad_variant_access and hide the
    // statement that failed.
    ASSERT_TRUE(std::holds_alternative<cmd::Insert>(command)) << text;
    EXPECT_EQ(std::get<cmd::Insert>(command).documents.size(), 1U);
  }
  // The array is valid JSON and valid shell text, but 1 is not a document. Handing a text on to
  // the grammar therefore does not make it acceptable.
  EXPECT_THROW(mongo::parse_mongo_command(R"(db.getCollection("c").insertMany([1]))"), korvanest::AppError);
  // A lone surrogate is refused by both readers: UTF-8 cannot hold it.
  EXPECT_THROW(mongo::parse_mongo_command(R"(db.getCollection("c").insertMany([{"s": "\uD83Dx"}]))"), korvanest::AppError);
}

}  // namespace
