/*
 * Pins down how JSON text is parsed, validated, read into records and written back, down to the
 * exact error text and position. Text reaches a record by two routes, which the tests hold to the
 * same result: through the tree that parse() builds, or through a Cursor moving over the text
 * itself. A plain Cursor is created over text that validate() has accepted, while a checking
 * Cursor finds faults as it goes and must be asked complete() after the last read. Small record
 * types with constant field tables carry both routes, and the tests share no state that changes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quarnelith/json/record.hpp"
#include "quarnelith/json/write.hpp"

namespace {

using namespace quarnelith;
using json::Presence;

// Shared by the syntax table and the record table, so both compare the full error text and a
// shifted position fails just like a changed message.
struct ParseFailure {
  std::string text;
  std::string expected;  // the error's text, position included
};

// Columns count bytes from 1, and 0 means that nothing was read, as for the empty text. Most
// faults name the byte that revealed them: in `[1,]` that is the bracket at column 4. An input
// that ends early names its last byte, as `nul` does with column 3.
TEST(JsonParse, SyntaxErrorsCarryMessageAndPosition) {
  // The three ill-formed UTF-8 cases are a byte that UTF-8 does not use, an encoded surrogate and
  // an overlong form. Each is reported at the first byte of its sequence, column 2, just after the
  // opening quote.
  const std::vector<ParseFailure> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}{}", "trailing characters at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    // Has to stop the test on failure, because the next line calls error(), which may only be used
    // when there is no value.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.expected) << c.text;
    // Checking without building fails alike.
    auto checked = json::validate(c.text);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error().text(), c.expected) << c.text;
  }
}

TEST(JsonParse, NestingIsBoundedWithoutOverflow) {
  // Exactly kMaxDepth nested arrays is the deepest accepted text, so the limit is inclusive and
  // both entry points must agree on it.
  const std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok));
  EXPECT_TRUE(json::validate(ok));
  // One level more on each side keeps the brackets balanced, so depth is the only reason left for
  // refusal.
  const std::string deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  auto parsed = json::parse(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "recursion limit exceeded");
  EXPECT_EQ(json::validate(deep).error().text(), parsed.error().text());
  // A million levels is refused just the same, without exhausting the stack.
  const std::string huge(1'000'000, '{');
  // Objects fail earlier than the depth limit: the second `{` stands where a key is due, so the
  // text is refused at its second byte. The run of `[` below is what really reaches the limit.
  EXPECT_EQ(json::parse(huge).error().message, "key must be a string");
  const std::string huge_arrays(1'000'000, '[');
  EXPECT_EQ(json::parse(huge_arrays).error().message, "recursion limit exceeded");
}

// The kind follows from how the number is written, not from its value. `600` is Unsigned, while
// `600.0` and `6e2` are Float although they are whole, and that is why a u32 member later refuses
// them.
TEST(JsonParse, NumbersAreToldApartByTheirToken) {
  struct Case {
    std::string text;
    json::NumberKind kind;
    std::string described;
  };
  // The integer limits are tested from both sides. 18446744073709551615 is 2^64-1 and stays
  // Unsigned, and one more turns into a rounded Float instead of an error. -9223372036854775808 is
  // -2^63 and stays Negative, and one less becomes Float. `-0` is Float because an integer would
  // lose its sign. Too small a number becomes 0.0, whereas `1e400` in the syntax table is an
  // error.
  const std::vector<Case> cases = {
      {"600", json::NumberKind::Unsigned, "integer `600`"},
      {"600.0", json::NumberKind::Float, "floating point `600.0`"},
      {"6e2", json::NumberKind::Float, "floating point `600.0`"},
      {"-5", json::NumberKind::Negative, "integer `-5`"},
      {"-0", json::NumberKind::Float, "floating point `-0.0`"},
      {"18446744073709551615", json::NumberKind::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", json::NumberKind::Float, "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", json::NumberKind::Negative, "integer `-9223372036854775808`"},
      {"-9223372036854775809", json::NumberKind::Float, "floating point `-9.223372036854776e18`"},
      {"0.001", json::NumberKind::Float, "floating point `0.001`"},
      {"1e-7", json::NumberKind::Float, "floating point `1e-7`"},
      {"1.5e300", json::NumberKind::Float, "floating point `1.5e300`"},
      {"1e-400", json::NumberKind::Float, "floating point `0.0`"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful parse.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->number_kind, c.kind) << c.text;
    EXPECT_EQ(json::describe(*parsed), c.described) << c.text;
  }
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  // The raw literal passes the backslashes on to the parser, which has to decode them. The last
  // string holds plain UTF-8, which must come through byte for byte.
  auto parsed = json::parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "ünï"])");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->items[0].string, "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(parsed->items[1].string, "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(parsed->items[2].string, "ünï");
}

// The tree itself accepts repeated keys; refusing them is left to the record readers, which report
// a duplicate field.
TEST(JsonParse, ObjectsKeepOrderAndDuplicates) {
  auto parsed = json::parse("{\"b\":1,\"a\":2,\"b\":3}");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->members.size(), 3u);
  EXPECT_EQ(parsed->members[0].key, "b");
  EXPECT_EQ(parsed->members[2].value.unsigned_value, 3u);
  // find() returns the first match, so `b` gives 1 even though the last member with that key holds
  // 3.
  EXPECT_EQ(parsed->find("b")->unsigned_value, 1u);
}

struct Inner {
  std::string name;
  std::uint32_t count = 0;
};

// The initial values double as the defaults: a Defaulted member that is absent keeps what stands
// here, so a text without `schema` reads as 1 and one without `when` as 0.
struct Outer {
  std::uint32_t schema = 1;
  std::string id;
  // Stays empty when the member is absent or null, two cases the reader does not tell apart.
  std::optional<std::string> label;
  Inner inner;
  std::int64_t when = 0;
};

json::Parsed<Inner> read_inner(const json::Value& v) {
  // The order of this table is also the order of elements when the record is written as an array,
  // so `["m", 4]` gives name and then count. Moving an entry changes which arrays are accepted. As
  // a static local, the table is built once, on the first call.
  static const std::vector<json::Field<Inner>> fields = {
      json::field("name", Presence::Required, &Inner::name, json::read_string),
      json::field("count", Presence::Required, &Inner::count, json::read_u32),
  };
  return json::read_record(v, "struct Inner", fields);
}

json::Parsed<Outer> read_outer(std::string_view text) {
  // The three kinds of presence differ on null as well as on absence. Required must be there,
  // Defaulted may be absent but refuses null, and Optional accepts both.
  static const std::vector<json::Field<Outer>> fields = {
      json::field("schema", Presence::Defaulted, &Outer::schema, json::read_u32),
      json::field("id", Presence::Required, &Outer::id, json::read_string),
      json::optional_field("label", &Outer::label, json::read_string),
      json::field("inner", Presence::Required, &Outer::inner, read_inner),
      json::field("when", Presence::Defaulted, &Outer::when, json::read_i64),
  };
  // Takes the text rather than a Value, so parsing is part of the call and a syntax error comes
  // back through the same result as a record error.
  return json::parse_record(text, "struct Outer", fields);
}

// The same records read from a Cursor over the checked text.
json::Parsed<Inner> read_inner_streamed(json::Cursor& cursor) {
  // Must list the same names, presence and order as the table in read_inner, since the tests
  // expect equal records and equal errors from both.
  static const std::vector<json::CursorField<Inner>> fields = {
      json::cursor_field("name", Presence::Required, &Inner::name, json::read_string),
      json::cursor_field("count", Presence::Required, &Inner::count, json::read_u32),
  };
  return json::read_record(cursor, "struct Inner", fields);
}

json::Parsed<Outer> read_outer_streamed(std::string_view text) {
  static const std::vector<json::CursorField<Outer>> fields = {
      json::cursor_field("schema", Presence::Defaulted, &Outer::schema, json::read_u32),
      json::cursor_field("id", Presence::Required, &Outer::id, json::read_string),
      json::CursorField<Outer>{"label", Presence::Optional,
                               [](json::Cursor& cursor, Outer& outer) -> json::Parsed<void> {
                                 // There is no branch for null here, though read_string accepts
                                 // only strings. A null label still has to read as empty, so the
                                 // record reader must deal with null for an Optional member before
                                 // it calls this.
                                 auto label = json::read_string(cursor.read());
                                 if (!label) return std::unexpected(label.error());
                                 outer.label = *label;
                                 return {};
                               }},
      json::CursorField<Outer>{"inner", Presence::Required,
                               [](json::Cursor& cursor, Outer& outer) -> json::Parsed<void> {
                                 // Reads the nested record with the same cursor, which leaves it
                                 // just after that record for the next member. An error is passed
                                 // on unchanged, so it keeps its position in the whole text.
                                 auto inner = read_inner_streamed(cursor);
                                 if (!inner) return std::unexpected(inner.error());
                                 outer.inner = *inner;
                                 return {};
                               }},
      json::cursor_field("when", Presence::Defaulted, &Outer::when, json::read_i64),
  };
  // Validation has to finish before the first record rule is applied. Otherwise a wrong type early
  // in the text would be reported instead of a syntax error further on, and the two routes would
  // disagree.
  if (auto checked = json::validate(text); !checked) return std::unexpected(checked.error());
  json::Cursor cursor(text);
  return json::read_record(cursor, "struct Outer", fields);
}

TEST(JsonRecord, ReadsObjectsAndPositionalArrays) {
  // Members come in another order than the table, and an unknown member is skipped whole. The `id`
  // nested inside `extra` must not be taken for the record's own.
  auto object = read_outer(R"({"id":"x","extra":{"deep":[1,{"id":2}]},"inner":{"count":3,"name":"n"},"label":null})");
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(object->schema, 1u);
  EXPECT_EQ(object->id, "x");
  EXPECT_FALSE(object->label);
  EXPECT_EQ(object->inner.name, "n");
  EXPECT_EQ(object->inner.count, 3u);

  auto positional = read_outer(R"([7, "y", "l", ["m", 4], -3])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->schema, 7u);
  EXPECT_EQ(*positional->label, "l");
  EXPECT_EQ(positional->inner.count, 4u);
  EXPECT_EQ(positional->when, -3);

  // A Defaulted member at the end may be left out of an array. Four elements are enough here, and
  // `when` keeps its 0.
  auto short_tail = read_outer(R"([1, "y", null, ["m", 4]])");
  ASSERT_TRUE(short_tail) << short_tail.error().text();
  EXPECT_EQ(short_tail->when, 0);

  // A Cursor reads the same records.
  for (std::string_view text :
       {R"({"id":"x","extra":{"deep":[1,{"id":2}]},"inner":{"count":3,"name":"n"},"label":null})",
        R"([7, "y", "l", ["m", 4], -3])", R"([1, "y", null, ["m", 4]])",
        "\n {\"when\" : -9,\n\t\"i\\u0064\":\"\\u00e9\\/\", \"inner\":[\"n\",0], \"label\":\"\\\"\"}\r\n"}) {
    auto tree = json::parse(text);
    ASSERT_TRUE(tree) << text;
    auto from_tree = read_outer(text);
    auto streamed = read_outer_streamed(text);
    // Both results are asserted before the comparisons, because reading members through a result
    // that holds an error is not allowed.
    ASSERT_TRUE(from_tree) << text << ": " << from_tree.error().text();
    ASSERT_TRUE(streamed) << text << ": " << streamed.error().text();
    EXPECT_EQ(streamed->schema, from_tree->schema) << text;
    EXPECT_EQ(streamed->id, from_tree->id) << text;
    EXPECT_EQ(streamed->label, from_tree->label) << text;
    EXPECT_EQ(streamed->inner.name, from_tree->inner.name) << text;
    EXPECT_EQ(streamed->inner.count, from_tree->inner.count) << text;
    EXPECT_EQ(streamed->when, from_tree->when) << text;
  }
  EXPECT_EQ(read_outer_streamed("{\"i\\u0064\":\"\\u00e9\\/\",\"inner\":[\"n\",0]}")->id, "\u00e9/");
}

// Positions follow the kind of fault. A wrong scalar is reported at its last byte, so `{"id":5`
// gives column 7, but a wrong array or object at its opening bracket. A missing field is reported
// at the closing brace, a duplicate at the end of the second key, and a surplus array element at
// its first byte.
TEST(JsonRecord, RuleViolationsGiveTheReaderMessages) {
  // The length in an array error is the index of the first element that could not be filled. `[]`
  // reports 1 and not 0, because `schema` takes its default and `id` at index 1 is the one
  // missing. Inner has no default in front, so its empty array reports 0.
  const std::vector<ParseFailure> cases = {
      {R"({"inner":{"name":"n","count":1}})", "missing field `id` at line 1 column 32"},
      {R"({"id":"a","id":"b","inner":{"name":"n","count":1}})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","inner":{"name":"n","count":1,"name":"m"}})", "duplicate field `name` at line 1 column 46"},
      {R"({"id":"a","inner":{"name":"n"}})", "missing field `count` at line 1 column 30"},
      {R"({"id":"a","inner":{"name":"n","count":600.0}})",
       "invalid type: floating point `600.0`, expected u32 at line 1 column 43"},
      {R"({"id":"a","inner":{"name":"n","count":6e2}})",
       "invalid type: floating point `600.0`, expected u32 at line 1 column 41"},
      {R"({"id":"a","inner":{"name":"n","count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
      {R"({"id":"a","inner":{"name":"n","count":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {R"({"id":5,"inner":{"name":"n","count":1}})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","inner":3})", "invalid type: integer `3`, expected struct Inner at line 1 column 19"},
      {R"({"schema":null,"id":"a","inner":["n",1]})", "invalid type: null, expected u32 at line 1 column 14"},
      {R"([])", "invalid length 1, expected struct Outer with 5 elements at line 1 column 2"},
      {R"([1])", "invalid length 1, expected struct Outer with 5 elements at line 1 column 3"},
      {R"([1,"a",null,["n"]])", "invalid length 1, expected struct Inner with 2 elements at line 1 column 17"},
      {R"([1,"a",null,["n",1],2,3])", "trailing characters at line 1 column 23"},
      {R"("text")", "invalid type: string \"text\", expected struct Outer at line 1 column 6"},
      {"{\"id\":\"a\",\"inner\":[\"n\",1]}\n\n x", "trailing characters at line 3 column 2"},
      // A fault of the text anywhere wins over a fault of a record before it.
      {R"({"id":5,"inner":{"name":"n","count":1}} x)", "trailing characters at line 1 column 41"},
      {R"([1,"a",null,["n"],[1,]])", "trailing comma at line 1 column 22"},
      // Keys are compared decoded, and positions count lines.
      {"{\"id\":\"a\",\n  \"i\\u0064\":\"b\",\"inner\":[\"n\",1]}", "duplicate field `id` at line 2 column 11"},
      {"{\"id\":\"a\",\n\"inner\":{\"name\":\"n\",\n\"count\":[1]}}",
       "invalid type: sequence, expected u32 at line 3 column 9"},
      {"{\"id\":\"a\",\"inner\":{\"x\":{\"count\":1},\"name\":\"n\"\n}}", "missing field `count` at line 2 column 1"},
      {R"({"id":"a","inner":["n",1,{"a":[]}]})", "trailing characters at line 1 column 26"},
      {R"({"id":"a","inner":{"name":"n","count":{"a":1}}})", "invalid type: map, expected u32 at line 1 column 39"},
      {R"([1,"a",null,{"name":["n"],"count":1}])", "invalid type: sequence, expected a string at line 1 column 21"},
      {R"({"id":"a","inner":[]})", "invalid length 0, expected struct Inner with 2 elements at line 1 column 20"},
      {R"(["a"])", "invalid type: string \"a\", expected u32 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto parsed = read_outer(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.expected) << c.text;
    // A Cursor over the checked text fails alike.
    auto streamed = read_outer_streamed(c.text);
    ASSERT_FALSE(streamed) << c.text;
    EXPECT_EQ(streamed.error().text(), c.expected) << c.text;
  }
}

TEST(JsonCursor, RawStringsAndSkippedValues) {
  const std::string text = "[\"a\\/b\\u0041\" , {\"k\": [1, {\"x\": null}], \"n\": -2.5e1}, true, \"\"\n]";
  ASSERT_TRUE(json::validate(text));
  json::Cursor cursor(text);
  ASSERT_EQ(cursor.peek(), json::Type::Array);
  // enter() steps into the container, and next_item() must then be called before each element.
  // Each element has to be read or skipped before the next call.
  cursor.enter();
  ASSERT_TRUE(cursor.next_item());
  EXPECT_EQ(cursor.start(), (json::Position{1, 2}));
  // The raw form leaves out the quotes but keeps the escapes as written. Decoding is a separate
  // step, done by unescape() below.
  const std::string_view raw = cursor.raw_string();
  EXPECT_EQ(raw, "a\\/b\\u0041");
  EXPECT_EQ(json::Cursor::unescape(raw), "a/bA");
  ASSERT_TRUE(cursor.next_item());
  EXPECT_EQ(cursor.peek(), json::Type::Object);
  // Describes the value without moving past it, which is why skip() is still needed. The start is
  // column 17, the opening brace.
  const json::Value named = cursor.value_for_message();
  EXPECT_EQ(named.type, json::Type::Object);
  EXPECT_EQ(named.start, (json::Position{1, 17}));
  cursor.skip();
  ASSERT_TRUE(cursor.next_item());
  EXPECT_TRUE(cursor.read().boolean);
  ASSERT_TRUE(cursor.next_item());
  EXPECT_EQ(cursor.raw_string(), "");
  EXPECT_FALSE(cursor.next_item());
  // After next_item() has returned false, end() is the closing bracket itself, here the first byte
  // of the second line.
  EXPECT_EQ(cursor.end(), (json::Position{2, 1}));
  // A container read whole is the tree parse() builds.
  json::Cursor whole(text);
  const json::Value& value = whole.read();
  ASSERT_EQ(value.items.size(), 4u);
  // The second member of the object is `n`, written as -2.5e1, which is -25.
  EXPECT_EQ(value.items[1].members[1].value.float_value, -25.0);
  // key_end is the closing quote of the key: `"x"` covers columns 28 to 30 of the first line.
  EXPECT_EQ(value.items[1].members[0].value.items[1].members[0].key_end, (json::Position{1, 30}));
}

TEST(JsonCursor, ValidationCountsLargeArraysForTheirReaders) {
  // An outer array of 1,500 elements holding one array of exactly the counted size and one just
  // below it.
  auto array_of = [](std::size_t count) {
    std::string text = "[";
    // The comma goes in front of each element but the first, so a count of 3 gives `[0,0,0]`.
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
  };
  constexpr std::size_t kLarge = json::ArraySizes::kLargeArray;
  std::string text = "[" + array_of(kLarge) + ",\n " + array_of(kLarge - 1);
  // Two elements are already there, so 1,498 strings bring the outer array to 1,500. Each is
  // written as an escape that decodes to `A`.
  for (int i = 2; i < 1500; ++i) text += ",\"\\u0041\"";
  text += "]";
  json::ArraySizes sizes;
  // This form of validate() fills in the counts as it checks, so it has to run before the cursor
  // that receives them by pointer. That object must stay alive while the cursor is in use.
  ASSERT_TRUE(json::validate(text, sizes));
  json::Cursor cursor(text, &sizes);
  EXPECT_EQ(cursor.size_hint(), 1500u);
  cursor.enter();
  ASSERT_TRUE(cursor.next_item());
  EXPECT_EQ(cursor.size_hint(), json::ArraySizes::kLargeArray);
  std::vector<std::uint64_t> numbers;
  // read_vec_into passes each new element by reference for the callback to fill. A returned error
  // would end the reading and become the result of the whole call.
  ASSERT_TRUE(json::read_vec_into(cursor, numbers, [](json::Cursor& c, std::uint64_t& n) -> json::Parsed<void> {
    auto read = json::read_u64(c.read());
    if (!read) return std::unexpected(read.error());
    n = *read;
    return {};
  }));
  EXPECT_EQ(numbers, std::vector<std::uint64_t>(json::ArraySizes::kLargeArray, 0));
  ASSERT_TRUE(cursor.next_item());
  // Zero means that no count is known, not that the array is empty: this one holds kLargeArray - 1
  // elements.
  EXPECT_EQ(cursor.size_hint(), 0u);
  cursor.skip();
  ASSERT_TRUE(cursor.next_item());
  EXPECT_EQ(cursor.size_hint(), 0u);
  std::string decoded = "left over";
  // Replaces what the string held rather than appending to it, so one buffer can serve for many
  // reads.
  cursor.read_string(decoded);
  EXPECT_EQ(decoded, "A");
  // Without the counts, and for a text validated without them, there are no hints.
  json::Cursor plain(text);
  EXPECT_EQ(plain.size_hint(), 0u);
  json::ArraySizes failed;
  EXPECT_FALSE(json::validate(text + "x", failed));
}

TEST(JsonRecord, QuotedAddressesLoseTheirSecrets) {
  // The address stands where an object is due, so the error quotes it. User name and password
  // shrink to `***`, the query and fragment are dropped, and scheme, host and path remain to
  // identify it.
  auto refused = read_outer(R"({"id":"a","inner":"https://u:pw@cdn.test/x?sig=abc#f"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid type: string \"https://***@cdn.test/x\", expected struct Inner");
}

TEST(JsonRecord, DigestFieldsAreExactlyLowercaseHex) {
  const std::string good(64, 'a');
  // Covers one character too few, one too many, an uppercase digit and a letter just past `f`.
  const std::vector<std::pair<std::string, bool>> cases = {
      {good, true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"A" + std::string(63, 'a'), false},
      {"g" + std::string(63, 'a'), false},
  };
  for (const auto& [digest, ok] : cases) {
    auto value = json::parse("\"" + digest + "\"");
    ASSERT_TRUE(value);
    auto read = json::read_sha256_hex(*value);
    EXPECT_EQ(read.has_value(), ok) << digest;
    if (!ok) {
      EXPECT_EQ(read.error().message, "expected 64 lowercase hex chars");
    }
  }
}

TEST(JsonRecord, DigestsDecodeEveryByteInEveryPlace) {
  // Each of the 64 places holds in turn every byte value: the sixteen digits decode to their
  // nibble there, whatever the digits around them; every other byte is refused.
  constexpr std::string_view kDigits = "0123456789abcdef";
  // Four copies of the sixteen digits give the 64 characters of a digest, with neighbours that
  // differ. A digit decoded into the wrong place would therefore show up.
  std::string base;
  for (int i = 0; i < 4; ++i) base += kDigits;
  for (std::size_t at = 0; at < base.size(); ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      // The value is built by hand because parse() would refuse many of these bytes, such as
      // control characters or a lone 0xff, before the digest reader saw them.
      json::Value value;
      value.type = json::Type::String;
      value.string = base;
      value.string[at] = static_cast<char>(byte);
      auto read = json::read_sha256_hex(value);
      // Gives the digit's value, or npos for a byte that is not a lowercase hex digit. The byte 0
      // gives npos as well, since the view does not include the literal's terminator.
      const std::size_t nibble = kDigits.find(static_cast<char>(byte));
      ASSERT_EQ(read.has_value(), nibble != std::string_view::npos) << at << " " << byte;
      if (!read) {
        EXPECT_EQ(read.error().message, "expected 64 lowercase hex chars");
        continue;
      }
      // Two digits make one byte, the high one first. With `f` put at place 1, byte 0 is 0 * 16 +
      // 15 = 15, while byte 1 still comes from `2` and `3` and is 35.
      for (std::size_t i = 0; i < 32; ++i) {
        const std::size_t high = i * 2 == at ? nibble : kDigits.find(base[i * 2]);
        const std::size_t low = i * 2 + 1 == at ? nibble : kDigits.find(base[i * 2 + 1]);
        ASSERT_EQ((*read)[i], high * 16 + low) << at << " " << byte << " byte " << i;
      }
    }
  }
}

// A record of every kind of member a Cursor reads: strings as values, decoded in place and as
// written, numbers, an optional member, nested records in both forms, and skipped members.
struct Part {
  std::uint64_t offset = 0;
  // A view of the string as written, escapes included, so the text that was read must outlive the
  // Part.
  std::string_view tag;
  bool operator==(const Part&) const = default;
};

struct Entry {
  std::string name;
  std::uint64_t size = 0;
  bool flag = false;
  std::vector<Part> parts;
  bool operator==(const Entry&) const = default;
};

// Declared ahead because the table of Entry refers to it, while its definition comes after both
// tables.
json::Parsed<void> read_part(json::Cursor& cursor, Part& part);

const std::vector<json::CursorField<Part>>& part_fields() {
  static const std::vector<json::CursorField<Part>> fields = {
      json::cursor_field("offset", Presence::Required, &Part::offset, json::read_u64),
      json::CursorField<Part>{"tag", Presence::Defaulted,
                              [](json::Cursor& cursor, Part& part) -> json::Parsed<void> {
                                // raw_string() has no way to report a wrong type, so the type is
                                // checked first. The message is built from value_for_message()
                                // while the cursor still stands on the value.
                                if (cursor.peek() != json::Type::String) {
                                  return std::unexpected(json::invalid_type(cursor.value_for_message(), "a string"));
                                }
                                part.tag = cursor.raw_string();
                                return {};
                              }},
  };
  return fields;
}

const std::vector<json::CursorField<Entry>>& entry_fields() {
  static const std::vector<json::CursorField<Entry>> fields = {
      json::CursorField<Entry>{"name", Presence::Required,
                               [](json::Cursor& cursor, Entry& entry) -> json::Parsed<void> {
                                 if (cursor.peek() != json::Type::String) {
                                   return std::unexpected(json::invalid_type(cursor.value_for_message(), "a string"));
                                 }
                                 // Decodes straight into the member, unlike `tag` above, so the
                                 // name owns its bytes and does not depend on the text.
                                 cursor.read_string(entry.name);
                                 return {};
                               }},
      json::cursor_field("size", Presence::Required, &Entry::size, json::read_u64),
      json::cursor_field("flag", Presence::Optional, &Entry::flag, json::read_bool),
      json::CursorField<Entry>{"parts", Presence::Required,
                               [](json::Cursor& cursor, Entry& entry) -> json::Parsed<void> {
                                 // Each element is read by read_part on this same cursor, so it
                                 // may be an object or an array, as in `[7]`.
                                 return json::read_vec_into(cursor, entry.parts, &read_part);
                               }},
  };
  return fields;
}

json::Parsed<void> read_part(json::Cursor& cursor, Part& part) {
  return json::read_record_into<Part>(cursor, "struct Part", part_fields(), part);
}

json::Parsed<void> read_entry(json::Cursor& cursor, Entry& entry) {
  return json::read_record_into<Entry>(cursor, "struct Entry", entry_fields(), entry);
}

// What a checking Cursor reads of `text`: the record when it read the whole text without a fault.
std::optional<Entry> read_checking(std::string_view text) {
  // No validation comes first: this cursor has to notice faults of syntax while the record is
  // being read.
  json::Cursor cursor = json::Cursor::checking(text);
  Entry entry;
  // The order matters: complete() is asked only after the record has been read, and it is what
  // catches text left over behind the closing brace.
  if (!read_entry(cursor, entry) || !cursor.complete()) return std::nullopt;
  return entry;
}

// What a Cursor reads of `text` after its validation; nothing for a fault of either.
std::optional<Entry> read_validated(std::string_view text) {
  if (!json::validate(text)) return std::nullopt;
  json::Cursor cursor(text);
  Entry entry;
  if (!read_entry(cursor, entry)) return std::nullopt;
  return entry;
}

TEST(JsonCursor, CheckingCursorCompletesOnlyOnValidText) {
  const std::string good =
      "{\"name\":\"a\\u00e9\\n\\\"b\",\"size\":12, \"flag\":null,\n"
      " \"x\":[1,-2.5e3,0,{\"y\":[true,false,null,\"\\ud83d\\ude00\xc3\xa9\"]}],\"\\u0066lags\":true,\n"
      " \"parts\":[{\"offset\":0,\"tag\":\"t\\\"q\"},[7],{\"tag\":\"\xc3\xa9\",\"offset\":30}]}\r\n";
  auto expected = read_validated(good);
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->name, "a\u00e9\n\"b");
  EXPECT_FALSE(expected->flag);
  ASSERT_EQ(expected->parts.size(), 3u);
  // Still holds its backslash, since `tag` is kept as written while `name` above was decoded.
  EXPECT_EQ(expected->parts[0].tag, "t\\\"q");
  EXPECT_EQ(expected->parts[2].offset, 30u);
  EXPECT_EQ(read_checking(good), expected);
  // Every text one step from it: cut short, a byte left out, or a byte put in another's place. A
  // checking Cursor reads one to the end exactly when the Cursor after validation reads it, and
  // then reads the same record.
  std::vector<std::string> texts;
  // Runs one past the last byte so that the whole text is among the cuts. At that point there is
  // no byte to drop or replace, hence the break.
  for (std::size_t at = 0; at <= good.size(); ++at) {
    texts.push_back(good.substr(0, at));
    if (at == good.size()) break;
    texts.push_back(good.substr(0, at) + good.substr(at + 1));
    // The bytes are those that can change the structure, a number, a literal or an escape, along
    // with a control character, DEL, a UTF-8 lead byte without its follower and a byte that UTF-8
    // does not use.
    for (char c : std::string_view("\"\\,:[]{} \n0-.e9xtnu\x01\x7f\xc3\xff")) {
      std::string changed = good;
      changed[at] = c;
      texts.push_back(std::move(changed));
    }
  }
  for (const std::string& text : texts) {
    // Equal also when both are empty, so a refusal has to match as well as a record. The views in
    // `parts` point into `text`, which the vector keeps alive.
    ASSERT_EQ(read_checking(text), read_validated(text)) << text;
  }
}

TEST(JsonCursor, CheckingCursorStopsAtFaultsOfStructure) {
  // Apart from its fault each longer text is a complete Entry, so the refusal comes from the
  // syntax and not from a missing member.
  const std::vector<std::string> faults = {
      "",
      "   ",
      "{",
      "{\"name\":\"a\",\"size\":1,\"parts\":[]",
      "{\"name\":\"a\",\"size\":1,\"parts\":[]} x",
      "{\"name\":\"a\",\"size\":1,\"parts\":[]}{}",
      "{\"name\":\"a\",\"size\":1,\"parts\":[],}",
      "{,\"name\":\"a\",\"size\":1,\"parts\":[]}",
      "{\"name\":\"a\" \"size\":1,\"parts\":[]}",
      "{\"name\" \"a\",\"size\":1,\"parts\":[]}",
      "{\"name\":\"a\",\"size\":01,\"parts\":[]}",
      "{\"name\":\"a\",\"size\":1,\"parts\":[,]}",
      "{\"name\":\"a\",\"size\":1,\"parts\":[[1],]}",
      "{\"name\":\"a\",\"size\":1,\"parts\":[[1] [2]]}",
      "{\"name\":\"a\",\"size\":1,\"parts\":[[1e400]]}",
      "{\"name\":\"a\",\"size\":1,\"flag\":nul,\"parts\":[]}",
      "{\"name\":\"a\x01\",\"size\":1,\"parts\":[]}",
      "{\"name\":\"\xc0\xaf\",\"size\":1,\"parts\":[]}",
      "{\"na\\qme\":\"a\",\"size\":1,\"parts\":[]}",
      "{\"name\":\"a\",\"size\":1,\"parts\":[],\"x\":[1,]}",
  };
  for (const std::string& text : faults) {
    EXPECT_FALSE(json::validate(text)) << text;
    EXPECT_FALSE(read_checking(text)) << text;
  }
  // Nesting one level too deep in a skipped member, below the containers the cursor entered
  // itself (one, or three), is a fault; the deepest allowed is not.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  for (std::size_t levels : {json::kMaxDepth - 1, json::kMaxDepth}) {
    const std::string top = "{\"name\":\"a\",\"size\":1,\"parts\":[],\"x\":" + nested(levels) + "}";
    // Three containers already surround the skipped value here: the object, the `parts` array and
    // the part. With levels - 2 arrays inside, the depth is levels + 1, the same as in `top`.
    const std::string inner = "{\"name\":\"a\",\"size\":1,\"parts\":[{\"offset\":0,\"z\":" + nested(levels - 2) + "}]}";
    // At kMaxDepth - 1 the total depth is exactly kMaxDepth and must be accepted. The next round
    // goes one deeper and must be refused.
    const bool allowed = levels < json::kMaxDepth;
    EXPECT_EQ(json::validate(top).has_value(), allowed) << levels;
    EXPECT_EQ(read_checking(top).has_value(), allowed) << levels;
    EXPECT_EQ(json::validate(inner).has_value(), allowed) << levels;
    EXPECT_EQ(read_checking(inner).has_value(), allowed) << levels;
  }
}

TEST(JsonWrite, PrettyFormHasTwoSpaceIndentAndNoFinalNewline) {
  // The ordered type keeps members as they were inserted, so `b` has to be written before `a`.
  nlohmann::ordered_json doc;
  doc["b"] = 1;
  doc["a"] = nullptr;
  doc["c"] = nlohmann::ordered_json::object();
  auto text = json::dump_pretty(doc);
  ASSERT_TRUE(text);
  // An empty object stays on one line as `{}`, while members that hold something each get a line
  // of their own.
  EXPECT_EQ(*text, "{\n  \"b\": 1,\n  \"a\": null,\n  \"c\": {}\n}");
  // A string that is not UTF-8 can be stored in the document but not written as JSON, so
  // dump_pretty has to report a failure in its result.
  nlohmann::ordered_json bad = std::string("\xff");
  EXPECT_FALSE(json::dump_pretty(bad));
}

TEST(JsonError, DetailCarriesPositionOnlyWhenThereIsOne) {
  // The pair is line and then column, as the expected text shows.
  const json::Error positioned{"missing field `x`", {3, 7}};
  EXPECT_EQ(error::with_json_detail(error::raise("invalid_config"), positioned).details,
            "missing field `x` at line 3 column 7");
  // An empty position marks an error that belongs to no place in a text, so the details are the
  // bare message without `at line`.
  const json::Error unpositioned{"writer failed", {}};
  EXPECT_EQ(error::internal_from(unpositioned).details, "writer failed");
}

}  // namespace
