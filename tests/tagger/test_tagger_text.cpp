// Text tagging: the prompt the model sees, the settings it runs with, and the
// normalisation that turns any answer into a complete, well-typed record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_paths.h"
#include "store/database.h"
#include "tagger_fixture.h"

namespace kavrel {
namespace {

using Record = LLMTagger::Record;
using test::TaggerFixture;

// Cuts at each newline and drops it, so n newlines give n + 1 pieces: "a\n" gives "a" and "", and
// an empty string gives one empty piece. Blank lines are kept, which is what lets the prompt tests
// address a line by a fixed index.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = s.find('\n', start);
    // On the last piece find() returned npos, and nl - start would then be a meaningless length;
    // passing npos takes the rest of the string instead.
    lines.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// Counts the bytes that do not have the bit pattern 10xxxxxx, which marks a UTF-8 continuation
// byte. "é" is two bytes, C3 A9, and adds 1. The result is a character count only for valid UTF-8.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// GoogleTest builds a new fixture object for every test, so scripted answers and recorded prompts
// or settings do not carry over from one test to the next.
class TextTagging : public ::testing::Test {
 protected:
  TaggerFixture f;
};

TEST_F(TextTagging, PromptHasItsFixedLinesAroundNameAndContent) {
  auto tagger = f.make();
  const std::string prompt = tagger->_build_prompt("/docs/it's \"Q3\" Über.pdf", "Total: 5 €");
  const auto lines = split_lines(prompt);
  // An assertion that stops the test, because the checks below index up to lines[53] and would
  // read past the vector if the prompt were shorter.
  ASSERT_EQ(lines.size(), 54u);
  EXPECT_NE(prompt.back(), '\n');
  EXPECT_EQ(lines[0], "Respond with ONLY a JSON object. No explanation. No backticks. No markdown.");
  EXPECT_EQ(lines[4], "Filename: it's \"Q3\" Über.pdf");  // inserted as it is
  EXPECT_EQ(lines[9], "<<<CONTENT_START>>>");
  EXPECT_EQ(lines[10], "\"Total: 5 \\u20ac\"");
  EXPECT_EQ(lines[11], "<<<CONTENT_END>>>");
  EXPECT_EQ(lines[14], "{");
  EXPECT_EQ(lines[24],
            "  \"monetary_amounts\": [\"$4,200\", \"€500\", \"£1,000\", \"CHF 2,500\", \"5000 USD\"],");
  EXPECT_EQ(lines[29], "  \"expiry_year\": 2027");
  EXPECT_EQ(lines[30], "}");
  EXPECT_EQ(
      lines[49],
      "17. In addition to the general tags, add a tag that represents the original narrow document type "
      "(e.g., 'invoice', 'passport', 'contract', 'resume', 'certificate', 'visa') if you can clearly "
      "identify "
      "it from the content.");
  EXPECT_EQ(lines[51], lines[0]);
  EXPECT_EQ(lines[53], "JSON:");
  // The indexes count from 0; the message adds 1 so that a failure names the line as an editor
  // shows it.
  for (int empty : {1, 3, 5, 8, 12, 31, 50, 52}) EXPECT_EQ(lines[empty], "") << "line " << empty + 1;

  // The fixed text is 3757 characters with "{filename}" and "{content}" written
  // in place of the insertions; an empty content still brings its two quotes.
  const std::string bare = tagger->_build_prompt("", "");
  // The two placeholders are 10 and 9 characters long, so the bare prompt itself has 3740: 3740 -
  // 2 + 19 = 3757. Code points are counted because the fixed text holds signs such as € and £ that
  // take several bytes.
  EXPECT_EQ(code_points(bare) - 2 + std::string("{filename}{content}").size(), 3757u);
}

// Encoding keeps the content on a single prompt line, whatever newlines it has, so the lines after
// it keep their positions.
TEST_F(TextTagging, ContentIsEncodedAsOnePrintableAsciiJsonString) {
  auto tagger = f.make();
  const std::string text = std::string("a\"b\\c/d\b\f\n\r\t") + '\x01' + "\x7f" + "é€😀" + "\xff";
  const auto lines = split_lines(tagger->_build_prompt("x.txt", text));
  // The slash stays as it is, while DEL is escaped although it is ASCII. The emoji lies beyond
  // U+FFFF and becomes a surrogate pair, and the stray byte FF, which is not valid UTF-8, becomes
  // U+FFFD.
  EXPECT_EQ(lines[10], R"("a\"b\\c/d\b\f\n\r\t\u0001\u007f\u00e9\u20ac\ud83d\ude00\ufffd")");
}

// The head gets three quarters of the limit, rounded down, and the tail gets the rest. For 5000
// that is 3750 and 1250, so the tail of a 6000-character text starts at 4750. The marker is not
// charged to the limit: the result is 5000 characters plus the marker.
TEST(MiddleOutTruncate, KeepsHeadAndTailAroundTheMarker) {
  std::string text;
  // The text repeats every 26 letters and 1000 characters are dropped, which is not a multiple of
  // 26, so a cut made at the wrong place shows up as a break in the expected sequence.
  for (int i = 0; i < 6000; ++i) text += static_cast<char>('a' + i % 26);
  const std::string cut = LLMTagger::_middle_out_truncate(text, 5000);
  EXPECT_EQ(cut, text.substr(0, 3750) + "\n...[truncated]...\n" + text.substr(4750));
  // A text exactly as long as the limit comes back unchanged, without a marker.
  EXPECT_EQ(LLMTagger::_middle_out_truncate(text.substr(0, 5000), 5000), text.substr(0, 5000));
  EXPECT_EQ(LLMTagger::_middle_out_truncate(text, 0), "\n...[truncated]...\n");
  // Three quarters of 5 is 3.75, rounded down to 3 for the head, which leaves 2 for the tail.
  EXPECT_EQ(LLMTagger::_middle_out_truncate("abcdefgh", 5), "abc\n...[truncated]...\ngh");
}

TEST(MiddleOutTruncate, CountsCharactersNotBytes) {
  const std::string text =
      "ééééé"
      "üüüüü";  // 10 characters, 20 bytes
  // Counted in bytes this text would be twice the limit and would be cut.
  EXPECT_EQ(LLMTagger::_middle_out_truncate(text, 10), text);
  // Head 3 and tail 1, in characters. Three bytes would end in the middle of the second "é" and
  // leave invalid UTF-8.
  EXPECT_EQ(LLMTagger::_middle_out_truncate(text, 4), "ééé\n...[truncated]...\nü");
}

TEST_F(TextTagging, PromptContentIsCutToTheConfiguredLength) {
  auto tagger = f.make(Config{{"text_truncate_chars", 8}});
  const auto lines = split_lines(tagger->_build_prompt("x.txt", "0123456789ABCDEF"));
  // A limit of 8 gives a head of 6 and a tail of 2. The cut comes before the JSON encoding, so the
  // marker's own newlines appear as \n and add no lines to the prompt.
  EXPECT_EQ(lines[10], R"("012345\n...[truncated]...\nEF")");
}

TEST_F(TextTagging, InferenceSettings) {
  // Two answers, since two calls follow. Both taggers share the fixture's script, which records
  // the settings in call order: index 0 is the default configuration, index 1 the one with
  // max_tokens 77.
  f.script->text_answers = {R"({"summary": "s"})", R"({"summary": "s"})"};
  f.make()->tag_text_file("/a/b.txt", "hello");
  f.make(Config{{"max_tokens", 77}})->tag_text_file("/a/b.txt", "hello");
  ASSERT_EQ(f.script->text_settings.size(), 2u);
  const auto& s = f.script->text_settings[0];
  EXPECT_EQ(s.max_tokens, 1024);
  EXPECT_FLOAT_EQ(*s.temperature, 0.1f);
  EXPECT_FLOAT_EQ(*s.top_p, 0.95f);
  EXPECT_EQ(s.stop, std::vector<std::string>{"```"});
  EXPECT_FLOAT_EQ(*s.frequency_penalty, 0.0f);
  EXPECT_FLOAT_EQ(*s.presence_penalty, 0.0f);
  EXPECT_EQ(f.script->text_settings[1].max_tokens, 77);
  // Answers are held to the record's grammar, fitted to each call's token budget.
  EXPECT_EQ(s.grammar, LLMTagger::_answer_grammar(1024).gbnf);
  // A grammar built for 1024 tokens must not be reused for a tagger with a smaller budget; each
  // call has to carry the one made for its own max_tokens.
  EXPECT_EQ(f.script->text_settings[1].grammar, LLMTagger::_answer_grammar(77).gbnf);
}

// An empty grammar in the settings is how an unconstrained call looks. InferenceSettings sets no
// such option and still expects a grammar, so constraint is the default.
TEST_F(TextTagging, ConstrainedAnswersCanBeTurnedOff) {
  f.script->text_answers = {R"({"summary": "s"})", R"({"summary": "s"})"};
  f.make(Config{{"constrained_answers", false}})->tag_text_file("/a/b.txt", "hello");
  f.make(Config{{"constrained_answers", true}})->tag_text_file("/a/b.txt", "hello");
  ASSERT_EQ(f.script->text_settings.size(), 2u);
  EXPECT_TRUE(f.script->text_settings[0].grammar.empty());
  EXPECT_FALSE(f.script->text_settings[1].grammar.empty());
}

// ---- normalisation of answers ----

struct ParseCase {
  // Becomes the end of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  std::string answer;
  const char* field;
  // A JSON value rather than a string, so that a case can also expect a number, a list or null,
  // and the type is compared along with the value.
  Record expected;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {
 protected:
  TaggerFixture f;
};

// The path is the same for all cases and matters to some of them: with no usable keywords in the
// answer, the record gets the file name without its extension, "Contract 2024".
TEST_P(ParseTable, Normalises) {
  const auto& c = GetParam();
  f.script->text_answers = {c.answer};
  const Record r = f.make()->tag_text_file("/x/Contract 2024.pdf", "text");
  EXPECT_EQ(r[c.field], c.expected) << r.dump();
}

// Serves both as input and as expectation: the tags cases feed 45 or 10000 elements and expect
// list_of(30), which proves that the first 30 survive in their order and not just any 30.
Record list_of(int n) {
  Record a = Record::array();
  for (int i = 0; i < n; ++i) a.push_back("t" + std::to_string(i));
  return a;
}

std::string tags_answer(int n) { return R"({"summary": "s", "tags": )" + list_of(n).dump() + "}"; }

// Some limits the table fixes: a year given as text must be a whole integer, with spaces and a
// sign allowed, so "2031.0" gives null while the number 2031.9 is cut to 2031. 1899 and 2201 fall
// outside the range, 2200 is still inside. A summary that is text keeps its full length, but any
// other type is written out as text and cut to 200 characters: the bracket and quote plus 198 x.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseTable,
    ::testing::Values(
        ParseCase{"fenced", "```json\n{\"summary\": \"fenced\"}\n```", "summary", "fenced"},
        ParseCase{"prose_around", "Here you go: {\"summary\": \"inner\"} Thanks!", "summary", "inner"},
        ParseCase{"two_braces_open", R"({"summary": "cut", "extra": {"a": [1, 2)", "summary", "cut"},
        ParseCase{"trailing_comma_in_string", R"({"summary": "a, }", "tags": ["x",]})", "summary", "a}"},
        ParseCase{"type_narrow", R"({"document_type": "invoice"})", "document_type", "Financial"},
        ParseCase{"type_category_case", R"({"document_type": " FINANCIAL "})", "document_type", "Financial"},
        ParseCase{"type_amp", R"({"document_type": "identity & legal"})", "document_type",
                  "Identity & Legal"},
        ParseCase{"type_apostrophe", R"({"document_type": "Driver's License"})", "document_type",
                  "Identity & Legal"},
        ParseCase{"type_unknown", R"({"document_type": "Letter"})", "document_type", "Other / Misc"},
        ParseCase{"type_number", R"({"document_type": 7})", "document_type", "Other / Misc"},
        ParseCase{"status_paid", R"({"status_hint": "Paid"})", "status_hint", "final"},
        ParseCase{"status_pending", R"({"status_hint": " PENDING "})", "status_hint", "draft"},
        ParseCase{"status_other", R"({"status_hint": "in review"})", "status_hint", "unknown"},
        ParseCase{"status_null", R"({"status_hint": null})", "status_hint", "unknown"},
        ParseCase{"status_executed", R"({"status_hint": "executed"})", "status_hint", "signed"},
        ParseCase{"year_text", R"({"expiry_year": "2031"})", "expiry_year", 2031},
        ParseCase{"year_text_spaces_sign", R"({"expiry_year": " +2031 "})", "expiry_year", 2031},
        ParseCase{"year_fraction", R"({"expiry_year": 2031.9})", "expiry_year", 2031},
        ParseCase{"year_date_text", R"({"expiry_year": "2031-12-31"})", "expiry_year", nullptr},
        ParseCase{"year_decimal_text", R"({"expiry_year": "2031.0"})", "expiry_year", nullptr},
        ParseCase{"year_low", R"({"expiry_year": 1899})", "expiry_year", nullptr},
        ParseCase{"year_high", R"({"expiry_year": 2201})", "expiry_year", nullptr},
        ParseCase{"year_edges", R"({"expiry_year": 2200})", "expiry_year", 2200},
        ParseCase{"year_true", R"({"expiry_year": true})", "expiry_year", nullptr},
        ParseCase{"year_huge_int", R"({"expiry_year": 99999999999999999999999999})", "expiry_year", nullptr},
        ParseCase{"year_huge_float", R"({"expiry_year": 1e300})", "expiry_year", nullptr},
        ParseCase{"year_infinite", R"({"expiry_year": 1e999})", "expiry_year", nullptr},
        ParseCase{"year_huge_text", R"({"expiry_year": "99999999999999999999"})", "expiry_year", nullptr},
        ParseCase{"year_list", R"({"expiry_year": [2030]})", "expiry_year", nullptr},
        ParseCase{"summary_number", R"({"summary": 42})", "summary", "42"},
        ParseCase{"summary_null", R"({"summary": null})", "summary", "None"},
        ParseCase{"summary_bool", R"({"summary": false})", "summary", "False"},
        ParseCase{"summary_long_text", R"({"summary": ")" + std::string(500, 'x') + "\"}", "summary",
                  std::string(500, 'x')},
        ParseCase{"summary_long_list", R"({"summary": [")" + std::string(500, 'x') + "\"]}", "summary",
                  "[\"" + std::string(198, 'x')},
        ParseCase{"date_number", R"({"date_hint": 2024})", "date_hint", "2024"},
        ParseCase{"date_float", R"({"date_hint": 2024.5})", "date_hint", "2024.5"},
        ParseCase{"date_null", R"({"date_hint": null})", "date_hint", nullptr},
        ParseCase{"tags_45", tags_answer(45), "tags", list_of(30)},
        ParseCase{"tags_10000", tags_answer(10000), "tags", list_of(30)},
        ParseCase{"tags_text", R"({"tags": "a, b"})", "tags", Record::array()},
        ParseCase{"people_object", R"({"people_mentioned": {"a": 1}})", "people_mentioned", Record::array()},
        ParseCase{"list_elements_untouched", R"({"phone_numbers": [1, null, "x"]})", "phone_numbers",
                  Record::parse(R"([1, null, "x"])")},
        ParseCase{"keywords_empty", R"({"keywords": []})", "keywords", Record::array({"Contract 2024"})},
        ParseCase{"keywords_missing", R"({"summary": "s"})", "keywords", Record::array({"Contract 2024"})},
        ParseCase{"language_number", R"({"language": 3})", "language", "English"},
        ParseCase{"language_text", R"({"language": "German"})", "language", "German"},
        ParseCase{"project_number", R"({"project_name": 12})", "project_name", nullptr},
        ParseCase{"project_text", R"({"project_name": "Apollo"})", "project_name", "Apollo"},
        ParseCase{"extra_member_kept", R"({"confidence": 0.5})", "confidence", 0.5},
        ParseCase{"first_object_of_array", R"([{"summary": "first"}, {"summary": "second"}])", "summary",
                  "first"},
        ParseCase{"control_characters", "{\"summary\": \"a\x01\x1f b\"}", "summary", "a\x01\x1f b"},
        ParseCase{"invalid_utf8", "{\"summary\": \"caf\xe9\"}", "summary", "caf\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixes the member order as well as the values: the defaults come first in their own order, then
// members the model invented, here "zz", and last the file name and path.
TEST_F(TextTagging, SparseAnswerKeepsDefaultsInOrderAndAddsNameAndPath) {
  f.script->text_answers = {R"({"summary": "An invoice", "zz": 1})"};
  const Record r = f.make()->tag_text_file("/x/Contract 2024.pdf", "text");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  const std::vector<std::string> expected = {"summary",
                                             "document_type",
                                             "tags",
                                             "keywords",
                                             "date_hint",
                                             "people_mentioned",
                                             "client_or_org",
                                             "location_hint",
                                             "status_hint",
                                             "monetary_amounts",
                                             "email_addresses",
                                             "phone_numbers",
                                             "language",
                                             "project_name",
                                             "expiry_year",
                                             "zz",
                                             "file_name",
                                             "file_path"};
  // Comparing the whole vector catches a missing, extra or moved member at once.
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(r["file_name"], "Contract 2024.pdf");
  EXPECT_EQ(r["file_path"], "/x/Contract 2024.pdf");
  EXPECT_EQ(r["document_type"], "Other / Misc");
  EXPECT_EQ(r["keywords"], Record::array({"Contract 2024"}));
}

TEST_F(TextTagging, EveryAnswerGivesARecordThatCanBeWrittenOut) {
  // The samples mix invalid UTF-8, control bytes, unbalanced brackets, a number beyond the range
  // of a double and nesting 5000 levels deep. The explicit length of 13 carries an embedded NUL
  // that would otherwise end the string.
  const std::vector<std::string> answers = {"\xff\xfe{\"summary\": \"\xc3\"}",
                                            "{\"a\": \"\x00\x01\"}",
                                            std::string("{\"s\": \"a\0b\"}", 13),
                                            "[[[[[[[[[[",
                                            "}}}}{{{{",
                                            "{\"summary\": 1e999}",
                                            "{\"tags\": [" + std::string(5000, '[')};
  for (const auto& answer : answers) {
    f.script->text_answers = {answer};
    const Record r = f.make()->tag_text_file("/x/y.txt", "text");
    // Writing out is the real check, since bad bytes taken over from an answer would only surface
    // here; the invalid_utf8 case shows them replaced by U+FFFD.
    EXPECT_NO_THROW((void)r.dump()) << answer;
    EXPECT_TRUE(r["summary"].is_string());
    EXPECT_TRUE(r["keywords"].is_array());
  }
}

// ---- fallbacks ----

TEST_F(TextTagging, ModelNotLoadedMeansTheFileWaits) {
  f.script->fail_text_load = true;
  // Caught by hand rather than with EXPECT_THROW because the exception's kind is checked too.
  // Without a throw, ADD_FAILURE marks the test as failed; an exception of another type leaves the
  // test body and fails it as well.
  try {
    f.make()->tag_text_file("/x/a.pdf", "text");
    ADD_FAILURE() << "a record was made without the model";
  } catch (const ModelUnavailableError& e) {
    EXPECT_EQ(e.kind(), ModelKind::text);
  }
}

// Only a text of length zero takes the shortcut. It returns a fallback record without file_name,
// whereas white space is sent to the model like any other content.
TEST_F(TextTagging, EmptyTextNeverReachesTheModelButWhiteSpaceDoes) {
  auto tagger = f.make();
  // Created after the tagger and before the call, so the capture is in place for the messages that
  // the call itself logs.
  test::LogCapture log;
  const Record r = tagger->tag_text_file("/x/report.final.pdf", "");
  EXPECT_EQ(r["summary"], "No text content available");
  // Only the last extension is removed from the name, so "report.final.pdf" gives "report.final".
  EXPECT_EQ(r["keywords"], Record::array({"report.final"}));
  EXPECT_FALSE(r.contains("file_name"));
  EXPECT_TRUE(f.script->prompts.empty());
  EXPECT_TRUE(log.has("debug|Empty content for /x/report.final.pdf"));

  f.script->text_answers = {R"({"summary": "blank"})"};
  EXPECT_EQ(tagger->tag_text_file("/x/a.txt", " \n ")["summary"], "blank");
  // One prompt after two calls: the empty text added none.
  EXPECT_EQ(f.script->prompts.size(), 1u);
}

TEST_F(TextTagging, ModelErrorGivesTheErrorFallback) {
  // The message is 61 characters plus 100 exclamation marks, longer than the 100 characters the
  // summary takes from it; the summary therefore ends after 39 of the marks.
  f.script->call_error =
      "prompt of 9000 tokens does not fit the context of 8192 tokens" + std::string(100, '!');
  auto tagger = f.make();
  test::LogCapture log;
  const Record r = tagger->tag_text_file("/x/a.pdf", "text");
  EXPECT_EQ(r["summary"], "Error during processing: " + f.script->call_error->substr(0, 100));
  EXPECT_EQ(r["keywords"], Record::array({"a"}));
  // This fallback carries no path, unlike the records made when the model did answer, even if the
  // answer was unusable.
  EXPECT_FALSE(r.contains("file_path"));
  EXPECT_TRUE(log.any_starts_with("error|Error tagging file /x/a.pdf: prompt of 9000 tokens"));
}

TEST_F(TextTagging, EmptyAnswer) {
  // An answer of nothing but white space counts as empty. The model was reached, so the record has
  // its file name, unlike the one for empty text.
  f.script->text_answers = {"  \n "};
  auto tagger = f.make();
  test::LogCapture log;
  const Record r = tagger->tag_text_file("/x/scan.pdf", "text");
  EXPECT_EQ(r["summary"], "Unable to process: scan");
  EXPECT_EQ(r["keywords"], Record::array({"scan"}));
  EXPECT_EQ(r["file_name"], "scan.pdf");
  EXPECT_TRUE(log.has("error|Empty response from model for scan.pdf"));
}

TEST_F(TextTagging, AnswersThatAreNotObjects) {
  // None of these holds an object anywhere. That matters for the arrays: one with an object inside
  // is recovered through its first object, as the first_object_of_array case shows.
  for (const char* answer : {"[]", "\"just a string\"", "42", "null", "[1, 2]", "[[1], \"a\"]"}) {
    SCOPED_TRACE(answer);
    f.script->text_answers = {answer};
    auto tagger = f.make();
    test::LogCapture log;
    Record r = tagger->tag_text_file("/x/a.pdf", "text");
    EXPECT_EQ(r["file_name"], "a.pdf");
    EXPECT_EQ(r["file_path"], "/x/a.pdf");
    // Name and path are checked above and then removed, so that the rest can be compared with the
    // default record as a whole.
    r.erase("file_name");
    r.erase("file_path");
    EXPECT_EQ(r, LLMTagger::DEFAULT_RESPONSE());  // keywords stay empty here
    EXPECT_TRUE(log.any_starts_with("warning|LLM returned non-dictionary JSON for a.pdf: "));
    EXPECT_TRUE(log.has("error|Could not recover a dict from LLM response"));
  }
}

// The log uses Python's type names: list, str and int. One tagger makes three calls, one for each
// scripted answer.
TEST_F(TextTagging, NonObjectLogNamesTheKind) {
  f.script->text_answers = {"[]", "\"s\"", "7"};
  auto tagger = f.make();
  test::LogCapture log;
  for (int i = 0; i < 3; ++i) tagger->tag_text_file("/x/a.pdf", "text");
  EXPECT_TRUE(log.has("warning|LLM returned non-dictionary JSON for a.pdf: list"));
  EXPECT_TRUE(log.has("warning|LLM returned non-dictionary JSON for a.pdf: str"));
  EXPECT_TRUE(log.has("warning|LLM returned non-dictionary JSON for a.pdf: int"));
}

TEST_F(TextTagging, SyntaxError) {
  f.script->text_answers = {"I could not read this document."};
  auto tagger = f.make();
  test::LogCapture log;
  // As the index hands it over: on Windows with a drive and backslashes.
  const Record r = tagger->tag_text_file(to_index_path(platform::path_from_utf8("/x/Über \"q\".pdf")), "text");
  // Quotes and the umlaut go into the summary unescaped, and the folder and extension are left
  // out.
  EXPECT_EQ(r["summary"], "Unable to process: Über \"q\"");
  EXPECT_EQ(r["keywords"], Record::array({"Über \"q\""}));
  EXPECT_EQ(r["file_name"], "Über \"q\".pdf");
  // Only the start is compared, as the rest of the line is the parser's own message.
  EXPECT_TRUE(log.any_starts_with("error|Failed to parse Über \"q\".pdf JSON response: "));
  EXPECT_TRUE(log.has("error|Raw response for: I could not read this document."));
}

TEST_F(TextTagging, SuccessIsLoggedWithCounts) {
  f.script->text_answers = {
      R"({"document_type": "invoice", "tags": ["a", "b"], "keywords": ["k"], "client_or_org": ["Acme"], "status_hint": "paid"})"};
  auto tagger = f.make();
  test::LogCapture log;
  tagger->tag_text_file("/x/inv.pdf", "text");
  EXPECT_TRUE(log.has("info|Tagging text file: inv.pdf"));
  // The line reports the record after normalisation, not the raw answer: "invoice" appears as
  // Financial and "paid" as final. The list fields are given as counts, and the missing expiry
  // year as None.
  EXPECT_TRUE(
      log.has("info|Successfully tagged inv.pdf: Type=Financial, Tags=2, Keywords=1, Client/Org=1, "
              "Status=final, ExpiryYear=None"));
}

// Appends one "}" for each "{" that has no partner, by count alone. The first input opens two, so
// two are added, and its open "[" stays open.
TEST(BraceBalancing, ClosesOnlyBraces) {
  EXPECT_EQ(LLMTagger::_balance_braces(R"({"a": {"b": [1)"), R"({"a": {"b": [1}})");
  // Here and in "}} x" the closing braces outnumber the opening ones; nothing is added and nothing
  // removed.
  EXPECT_EQ(LLMTagger::_balance_braces(R"({"a": "}"}")"), R"({"a": "}"}")");
  EXPECT_EQ(LLMTagger::_balance_braces(""), "");
  EXPECT_EQ(LLMTagger::_balance_braces("}} x"), "}} x");
  // Three opening braces against no closing one, hence three appended.
  EXPECT_EQ(LLMTagger::_balance_braces(R"({"a": "{{")"), R"({"a": "{{"}}})");  // braces in strings count too
}

TEST(CleanJsonString, DropsCommasBeforeClosingBrackets) {
  // The comma goes together with the white space after it, up to the bracket; the space before the
  // comma stays, which is why "2 ]" keeps one.
  EXPECT_EQ(LLMTagger::_clean_json_string("{\"a\": [1, 2 ,\n ],\t}"), "{\"a\": [1, 2 ]}");
  // The match works on plain text and does not know about strings, so a comma before a brace
  // inside a value goes too, as in the trailing_comma_in_string case.
  EXPECT_EQ(LLMTagger::_clean_json_string(R"({"s": "x, }"})"), R"({"s": "x}"})");
  EXPECT_EQ(LLMTagger::_clean_json_string("a,b"), "a,b");
}

}  // namespace
}  // namespace kavrel
