// The lenient reader must give back valid JSON untouched, recover the object
// from the damage small models really produce, and refuse text that holds no
// JSON at all.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tagger/json_repair.h"

namespace kavrel {
namespace {

using json = nlohmann::ordered_json;

// The inputs include plain scalars at the top level and a string holding a comma and a closing
// brace, which a reader that repairs too eagerly would take for structure.
TEST(JsonRepair, ValidJsonComesBackUnchanged) {
  const char* cases[] = {
      R"({"b": 1, "a": [1, 2.5, "x"], "c": {"d": null, "e": true}})",
      R"([{"summary": "x"}])",
      R"("plain string")",
      "42",
      "-0.5e3",
      R"({"text": "comma, space }", "esc": "\u00e9\n\"q\""})",
      "null",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const json strict = json::parse(text);
    const json repaired = repair_json(text);
    EXPECT_EQ(repaired, strict);
    EXPECT_EQ(repaired.dump(), strict.dump());  // member order too
  }
}

// One damaged answer and the value it should yield. In the rows that are cut short, the closing
// parenthesis and quote end the C++ raw string and are not part of the answer.
struct RepairCase {
  const char* name;
  const char* answer;
  const char* expected;  // strict JSON of the value the reader must produce
};

class RepairTable : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairTable, RecoversTheIntendedValue) {
  const auto& c = GetParam();
  SCOPED_TRACE(c.answer);
  // Both sides are dumped again, so spacing in the table does not matter, while member order and
  // the difference between 1 and "1" do.
  EXPECT_EQ(repair_json(c.answer).dump(), json::parse(c.expected).dump());
}

// The rows fix what survives a cut: an unfinished string value is kept as far as it goes, but an
// unfinished key, or a key with no value, is dropped. So a cut inside "keyw leaves only the
// summary, and a second object cut inside its first key remains as {}. Unquoted text becomes a
// string unless it reads as a literal or a number: 2024-03-15 turns into a string, 2031 stays a
// number. The lambda at the end names each test after its row, so names must be unique and limited
// to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ModelAnswers, RepairTable,
    ::testing::Values(
        RepairCase{"cut_inside_string", R"({"summary": "An invoice from Acme for)",
                   R"({"summary": "An invoice from Acme for"})"},
        RepairCase{"cut_inside_array", R"({"summary": "x", "tags": ["invoice", "acme")",
                   R"({"summary": "x", "tags": ["invoice", "acme"]})"},
        RepairCase{"cut_after_comma", R"({"summary": "x", "tags": ["a", )",
                   R"({"summary": "x", "tags": ["a"]})"},
        RepairCase{"cut_inside_key", R"({"summary": "x", "keyw)", R"({"summary": "x"})"},
        RepairCase{"cut_after_colon", R"({"summary": "x", "date_hint": )", R"({"summary": "x"})"},
        RepairCase{"cut_in_nested_object", R"({"a": {"b": [1, {"c": "d)", R"({"a": {"b": [1, {"c": "d"}]}})"},
        RepairCase{"missing_comma_between_members", "{\"summary\": \"x\"\n  \"tags\": [\"a\"]}",
                   R"({"summary": "x", "tags": ["a"]})"},
        RepairCase{"missing_comma_in_array", R"({"tags": ["a" "b" "c"]})", R"({"tags": ["a", "b", "c"]})"},
        RepairCase{"single_quotes", R"({'summary': 'A lease', 'tags': ['home']})",
                   R"({"summary": "A lease", "tags": ["home"]})"},
        RepairCase{"apostrophe_inside_single_quotes", R"({'summary': 'It's a lease', 'x': 1})",
                   R"({"summary": "It's a lease", "x": 1})"},
        RepairCase{"unquoted_keys", R"({summary: "x", expiry_year: 2030})",
                   R"({"summary": "x", "expiry_year": 2030})"},
        RepairCase{"trailing_commas", R"({"tags": ["a", "b",], "x": 1,})", R"({"tags": ["a", "b"], "x": 1})"},
        RepairCase{"prose_and_fence_around",
                   "Sure! Here it is:\n```json\n{\"summary\": \"x\"}\n```\nHope this helps.",
                   R"({"summary": "x"})"},
        RepairCase{"python_literals", R"({"a": True, "b": False, "c": None})",
                   R"({"a": true, "b": false, "c": null})"},
        RepairCase{"bare_word_value", R"({"status_hint": final, "language": English})",
                   R"({"status_hint": "final", "language": "English"})"},
        RepairCase{"unescaped_inner_quotes", R"({"summary": "He said "hello" twice", "x": 1})",
                   R"({"summary": "He said \"hello\" twice", "x": 1})"},
        RepairCase{"raw_newline_and_tab_in_string", "{\"summary\": \"line one\nline\ttwo\"}",
                   R"({"summary": "line one\nline\ttwo"})"},
        RepairCase{"unquoted_date", R"({"date_hint": 2024-03-15, "y": 2031})",
                   R"({"date_hint": "2024-03-15", "y": 2031})"},
        RepairCase{"forgotten_bracket_before_brace", R"({"tags": ["a", "b"})", R"({"tags": ["a", "b"]})"},
        RepairCase{"lone_surrogate_escape", R"({"s": "a\ud800b")", R"({"s": "a\ufffdb"})"},
        RepairCase{"array_of_objects_cut", R"([{"summary": "x"}, {"summ)", R"([{"summary": "x"}, {}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bare words are accepted as values inside an object, yet prose on its own must throw, even with a
// colon in it as in "Summary: an invoice". Empty and blank input count as errors too, not as null.
TEST(JsonRepair, HopelessTextIsASyntaxError) {
  for (const char* text : {"", "   ", "I'm sorry, I cannot help with that.", "Summary: an invoice", "```"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(repair_json(text), JsonSyntaxError);
  }
}

TEST(JsonRepair, InvalidUtf8BecomesReplacementCharacters) {
  // E9 opens a three-byte sequence but a space follows, and FF cannot occur in UTF-8, so each
  // becomes one U+FFFD. The well-formed two-byte and four-byte sequences between them must come
  // through unchanged.
  const std::string answer = "{\"summary\": \"caf\xE9 \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \xFF\"}";
  const json value = repair_json(answer);
  EXPECT_EQ(value["summary"], "caf\uFFFD \u00e9t\u00e9 \U0001F600 \uFFFD");
  EXPECT_NO_THROW((void)value.dump());  // every string can be written out again
}

TEST(JsonRepair, HugeNumbersDoNotBreakTheReader) {
  // 1e400 is beyond the largest double, about 1.8e308, and is expected as infinity with its sign
  // kept. The 30-digit integer does not fit 64 bits and becomes a floating-point number. The
  // closing brace is missing as well, so this text cannot pass as strict JSON.
  const json value = repair_json(R"({"a": 1e400, "b": 123456789012345678901234567890, "c": -1e400)");
  EXPECT_TRUE(std::isinf(value["a"].get<double>()));
  EXPECT_TRUE(value["b"].is_number_float());
  EXPECT_TRUE(std::isinf(value["c"].get<double>()));
}

// A reader that recursed once per bracket without a limit could exhaust the stack here. The depth
// is tried both at the top level and below a member, and it raises the same exception type as text
// without JSON.
TEST(JsonRepair, DeepNestingIsRefusedNotACrash) {
  const std::string deep(100000, '[');
  EXPECT_THROW(repair_json(deep), JsonSyntaxError);
  EXPECT_THROW(repair_json("{\"a\": " + deep), JsonSyntaxError);
}

TEST(JsonRepair, LargeListsAreReadWhole) {
  std::string answer = "{\"tags\": [";
  for (int i = 0; i < 10000; ++i) answer += "\"t" + std::to_string(i) + "\", ";
  const json value = repair_json(answer);  // trailing comma and no closing brackets
  // ASSERT rather than EXPECT, because the next line indexes element 9999 of a const value, which
  // is undefined if the list came back shorter. An exact size also shows that the trailing comma
  // added no extra element.
  ASSERT_EQ(value["tags"].size(), 10000u);
  EXPECT_EQ(value["tags"][9999], "t9999");
}

}  // namespace
}  // namespace kavrel
