// The CSV, JSON and XML readers: output forms, caps and hostile input.
#include <gtest/gtest.h>

#include "extract/extract_fixtures.h"
#include "extract/extractor.h"
#include "extract/text_codec.h"
#include "extract/text_readers.h"
#include "support/peak_memory.h"

namespace kavrel {
namespace {

using test::LogCapture;
using test::TempDir;

// Feeds CSV, JSON and XML to the readers, either as strings through csv_to_text, json_to_text and
// xml_to_text, or as files through _extract_csv and extract_text. The two routes fail differently:
// the string functions throw, while extract_text returns an empty text and logs the reason, so
// those tests create a LogCapture before the call. csv_to_text also reports a length, which counts
// the characters before any cut to the limit. csv_lines makes the records "r0,x", "r1,x" and so
// on, with optional extra bytes in record 50 for the encoding test.
std::string csv_lines(std::size_t records, const std::string& extra_in_row50 = "") {
  std::string out;
  for (std::size_t i = 0; i < records; ++i) {
    out += "r" + std::to_string(i) + ",x";
    if (i == 50) out += extra_in_row50;
    out += "\n";
  }
  return out;
}

TEST(Csv, RecordsFieldsAndQuoting) {
  // Fields are stripped of outer spaces and joined with ", ", so " b " becomes "b", and the last
  // case, two blank fields, leaves only the separator.
  const std::pair<std::string, std::string> cases[] = {
      {"a, b ,c\n1,2,3\n", "a, b, c\n1, 2, 3"},
      {"\"x, y\",\"say \"\"hi\"\"\"\n", "x, y, say \"hi\""},
      {"\"two\nlines\",z\n", "two\nlines, z"},  // a quoted field spans lines
      {"a\r\nb\rc", "a\nb\nc"},                 // every line ending, no final one
      {"a\n\nb\n", "a\n\nb"},                   // an empty record is an empty line
      {"a,\"b\"c,d\"e\n", "a, bc, d\"e"},       // stray quotes are kept as text
      {"\"open,1\n2", "open,1\n2"},             // an unterminated quote ends the file
      {" , \n", ", "},
  };
  for (const auto& [csv, expected] : cases) {
    EXPECT_EQ(csv_to_text(csv, TextEncoding::kUtf8, SIZE_MAX).text, expected) << csv;
  }
}

TEST(Csv, HundredRecordsHaveNoMarkerAndTheHundredAndFirstAddsIt) {
  TempDir dir;
  const std::string hundred = _extract_csv(dir.write("a.csv", csv_lines(100)));
  EXPECT_EQ(hundred.find("truncated"), std::string::npos);
  // Records count from 0, so "r99, x" is the hundredth; its six characters end the text, without a
  // final line break.
  EXPECT_EQ(hundred.substr(hundred.size() - 6), "r99, x");

  const std::string more = _extract_csv(dir.write("b.csv", csv_lines(150)));
  EXPECT_TRUE(more.ends_with("r98, x\nr99, x\n... (truncated after 100 rows)")) << more;
}

TEST(Csv, RecordPastTheCapLeavesNoTrace) {
  // Many small fields in the 101st record: none of them may reach the text,
  // however the record is buffered, and the length stays that of the text.
  std::string csv = csv_lines(100);
  // The record adds up to 200,000 bytes, yet each field has only four characters, so the limit on
  // a single field does not come into play.
  for (int i = 0; i < 40000; ++i) csv += "late,";
  csv += "\n";
  // With 16 the output is full long before the cap is reached; with SIZE_MAX the marker follows
  // the hundredth record directly.
  for (const std::size_t limit : {std::size_t{16}, SIZE_MAX}) {
    const BoundedText out = csv_to_text(csv, TextEncoding::kUtf8, limit);
    EXPECT_EQ(out.text.find("late"), std::string::npos) << limit;
    // csv_lines(101) also has one record past the cap, so it gives the same hundred records and
    // marker whatever the extra record holds.
    EXPECT_EQ(out.length, csv_to_text(csv_lines(101), TextEncoding::kUtf8, SIZE_MAX).length);
  }
}

// Inputs the fuzzer found: the length must not depend on the output budget.
TEST(Csv, FuzzRegressionInputs) {
  for (const auto& entry : std::filesystem::directory_iterator(KAVREL_TESTDATA_DIR "/fuzz/csv")) {
    const std::string bytes = test::read_file(entry.path());
    for (const auto encoding : {TextEncoding::kUtf8, TextEncoding::kWindows1252, TextEncoding::kLatin1}) {
      try {
        const BoundedText whole = csv_to_text(bytes, encoding, SIZE_MAX);
        const BoundedText cut = csv_to_text(bytes, encoding, 16);
        EXPECT_EQ(whole.length, cut.length) << entry.path();
        // The length counts code points, not bytes, so it can be checked against the uncut text
        // only with code_point_count.
        EXPECT_EQ(whole.length, code_point_count(whole.text)) << entry.path();
      } catch (const CsvDecodeError&) {
        // Latin-1 has a character for each of the 256 byte values, so decoding can fail only in
        // the other two encodings.
        EXPECT_NE(encoding, TextEncoding::kLatin1);
      }
    }
  }
}

TEST(Csv, NonUtf8ByteRestartsTheWholeFileAsWindows1252ThenLatin1) {
  TempDir dir;
  // Row 0 holds UTF-8 "é"; row 50 a Windows-1252 euro sign (0x80). After
  // the restart row 0 must read as Windows-1252 too.
  const std::string csv = "caf\xC3\xA9,1\n" + csv_lines(60, "\x80");
  const std::string text = _extract_csv(dir.write("w.csv", csv));
  // The two UTF-8 bytes of "é" now read as two characters, each two bytes long in the output: 3 +
  // 2 + 2 bytes and the three of ", 1" make the 10 compared.
  EXPECT_EQ(text.substr(0, 10), "caf\xC3\x83\xC2\xA9, 1");
  EXPECT_NE(text.find("r50, x\xE2\x82\xAC"), std::string::npos) << text.substr(0, 400);
  // 0x81 has no Windows-1252 character: the file is read as Latin-1.
  const std::string latin1 = _extract_csv(dir.write("l.csv", "\x80,\x81\n"));
  // The restart covers the whole file again: 0x80 comes out as U+0080, no longer as the euro sign
  // it is in Windows-1252.
  EXPECT_EQ(latin1, "\xC2\x80, \xC2\x81");
}

TEST(Csv, OversizedFieldFailsWithTheReadersMessage) {
  TempDir dir;
  const auto file = dir.write("big.csv", "a,\"" + std::string(CSV_FIELD_LIMIT + 1, 'y') + "\"\n");
  LogCapture log;
  EXPECT_EQ(extract_text(file), "");
  EXPECT_TRUE(log.contains("error CSV extraction error for " + file.string() +
                           ": field larger than field limit (131072)"))
      << log.all();
}

TEST(Csv, HundredMegabyteSingleLineStaysWithinBoundedMemory) {
  TempDir dir;
  const auto file = dir.path() / "line.csv";
  {
    // The enclosing block closes the stream, and so flushes the file, before it is read.
    std::ofstream out(file, std::ios::binary);
    const std::string block = [] {
      std::string b;
      for (int i = 0; i < 1024 * 1024 / 4; ++i) b += "ab, ";
      return b;
    }();
    for (int i = 0; i < 100; ++i) out << block;
  }
  const long before = test::peak_memory_kib();
  LogCapture log;
  const std::string text = extract_text(file, 5000);
  const long after = test::peak_memory_kib();
  EXPECT_EQ(code_point_count(text), 5000u);
  EXPECT_EQ(text.substr(0, 12), "ab, ab, ab, ");
  // The length before the cut is still the whole record's: 4 characters
  // per "ab, " and one empty field at the end.
  EXPECT_TRUE(log.contains("debug Truncated text from 104857600 to 5000 chars")) << log.all();
  // The whole line as text would be well over 100 MB.
  EXPECT_LT(after - before, 64 * 1024) << "KiB";
}

TEST(Json, FlatteningRules) {
  // A list of five is written out in full, while one of six or seven gives its count and the first
  // three items. Nested keys are joined without a separator, so "b" under "a" is "ab". Empty
  // strings, objects and lists leave no line, and an integer too big for 64 bits keeps its digits.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a": 1, "b": [1,2,3,4,5,6], "c": null})",
       "a: 1\nb: [6 items]\nb[0]: 1\nb[1]: 2\nb[2]: 3\nc: None"},
      {R"("hello")", "hello"},
      {R"({"a": {"b": true, "c": [false]}})", "ab: True\nac[0]: False"},
      {R"([1, [2, 3], {"k": "v"}, 4, 5])", "[0]: 1\n[1][0]: 2\n[1][1]: 3\n[2]k: v\n[3]: 4\n[4]: 5"},
      {R"({"e": "", "o": {}, "l": [], "s": "  padded  "})", "s: padded"},
      {R"({"f": 3.0, "g": 0.1, "h": 1e16, "i": 1.5e-7, "j": -0.0, "k": 2.5E3})",
       "f: 3.0\ng: 0.1\nh: 1e+16\ni: 1.5e-07\nj: -0.0\nk: 2500.0"},
      {R"({"big": 123456789012345678901234567890, "neg": -9223372036854775808})",
       "big: 123456789012345678901234567890\nneg: -9223372036854775808"},
      {R"({"a": 1, "b": 2, "a": 3})", "a: 3\nb: 2"},  // a repeated key keeps its place, takes the last value
      {R"({"x": [[1,2,3,4,5,6,7]]})", "x[0]: [7 items]\nx[0][0]: 1\nx[0][1]: 2\nx[0][2]: 3"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(json_to_text(json), expected) << json;
}

TEST(Json, UndecodableBytesBecomeReplacementCharacters) {
  // The literal is split because "b" is a hex digit and would otherwise be taken into the \xFF
  // escape.
  EXPECT_EQ(json_to_text("{\"k\": \"a\xFF"
                         "b\"}"),
            "k: a\xEF\xBF\xBD"
            "b");
}

TEST(Json, BadAndDeepDocumentsFailWithTheReadersMessage) {
  TempDir dir;
  // The third document is well-formed, so only its depth can make it fail; the others are cut
  // short or no JSON at all.
  const std::string cases[] = {
      "{\"a\": ",
      "not json",
      std::string(200000, '[') + std::string(200000, ']'),
      "{\"a\":" + std::string(100000, '{'),
  };
  for (const auto& json : cases) {
    const auto file = dir.write("bad.json", json);
    LogCapture log;
    EXPECT_EQ(extract_text(file), "");
    EXPECT_TRUE(log.contains("error JSON extraction error for " + file.string() + ": ")) << log.all();
  }
  // Nesting up to the limit is fine.
  const std::size_t depth = MAX_NESTING_DEPTH;
  // The brackets around 7 count as a level: at a depth of 3 the input would be "[[[7]]]" and the
  // path "[0][0][0]". One more pair must throw.
  std::string path;
  for (std::size_t i = 0; i < depth; ++i) path += "[0]";
  EXPECT_EQ(json_to_text(std::string(depth - 1, '[') + "[7]" + std::string(depth - 1, ']')), path + ": 7");
  EXPECT_THROW(json_to_text(std::string(depth, '[') + "[7]" + std::string(depth, ']')), std::exception);
}

TEST(Xml, LocalNamesListedAttributesAndLeadingText) {
  // Prefixes are dropped from names, values are trimmed, and an attribute outside the list, such
  // as "other", leaves no line. An element's text ends at its first child element, but a comment
  // or processing instruction does not end it: "x" and "y" join to "xy".
  const std::pair<std::string, std::string> cases[] = {
      {R"(<doc xml:lang="en"><title>Q3</title></doc>)", "doc.lang: en\ntitle: Q3"},
      {R"(<r xmlns="urn:x" xmlns:n="urn:n"><n:item Name=" A " ID="7" other="no" n:Type="t">lead<b/>tail</n:item></r>)",
       "item.Name: A\nitem.ID: 7\nitem.Type: t\nitem: lead"},
      {R"(<a><!-- note -->x<?pi data?>y<b>in</b></a>)", "a: xy\nb: in"},
      {R"(<a><![CDATA[<raw> & ]]>text</a>)", "a: <raw> & text"},
      {R"(<a title="  "><b/>after</a>)", ""},
      {"<a>caf&#233; &amp; &lt;b&gt;</a>", "a: caf\xC3\xA9 & <b>"},
  };
  for (const auto& [xml, expected] : cases) EXPECT_EQ(xml_to_text(xml), expected) << xml;
}

TEST(Xml, DtdAndEntitiesAreNeitherLoadedNorExpanded) {
  TempDir dir;
  const auto secret = dir.write("secret.txt", "TOP-SECRET");
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY s SYSTEM \"file://" +
                               secret.string() + "\">]><d>x&s;</d>";
  EXPECT_EQ(xml_to_text(external).find("TOP-SECRET"), std::string::npos);

  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"lol\">";
  // Each entity refers ten times to the one before, so l9 would expand to 10^9 copies of "lol",
  // three billion characters.
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string r;
      for (int k = 0; k < 10; ++k) r += "&l" + std::to_string(i - 1) + ";";
      return r;
    }() + "\">";
  laughs += "]><l>&l9;</l>";
  EXPECT_LT(xml_to_text(laughs).size(), 100u);
}

TEST(Xml, BadAndDeepDocumentsFailWithTheReadersMessage) {
  TempDir dir;
  std::string deep;
  // The tags are balanced, so this document can fail only for its depth, unlike the mismatched tag
  // and the text without a root element.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  for (const std::string& xml : {std::string("<a><b></a>"), std::string("just text"), deep}) {
    const auto file = dir.write("bad.xml", xml);
    LogCapture log;
    EXPECT_EQ(extract_text(file), "");
    EXPECT_TRUE(log.contains("error XML extraction error for " + file.string() + ": ")) << log.all();
  }
}

TEST(TextCodec, ShortestDoubleForms) {
  // The pairs sit on both sides of the switch to exponents: 1e15 and 0.0001 are written out, 1e16
  // and 0.00001 are not. Whole values written out keep ".0", and an exponent has at least two
  // digits.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},         {0.1, "0.1"},
      {1e16, "1e+16"},      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},   {0.00001, "1e-05"},
      {-2.5, "-2.5"},       {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"}, {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text);
}

}  // namespace
}  // namespace kavrel
