// extract_text's dispatch, limits and messages, the plain-text reader, and
// the file attributes record.
#include <gtest/gtest.h>

#include "extract/extract_fixtures.h"
#include "extract/extractor.h"
#include "extract/text_codec.h"

namespace kavrel {
namespace {

using test::LogCapture;
using test::TempDir;

TEST(FileExtension, LastDotOfTheNameLowerCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"Report.PDF", ".pdf"}, {"a.tar.gz", ".gz"},         {"README", ""}, {".bashrc", ""}, {"notes.", ""},
      {"dir.d/file", ""},     {"/x/y/Scan.JpEg", ".jpeg"}, {"..x", ".x"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(file_extension(name), expected) << name;
}

TEST(ExtractText, MissingFileLogsNotFound) {
  LogCapture log;
  EXPECT_EQ(extract_text("/nonexistent/kavrel/x.txt"), "");
  EXPECT_TRUE(log.contains("error File not found: /nonexistent/kavrel/x.txt")) << log.all();
}

TEST(ExtractText, EmptyFileIsNotOpenedWhateverItsType) {
  TempDir dir;
  for (const char* name : {"a.txt", "b.docx", "c.pdf", "d.json", "e.png"}) {
    LogCapture log;
    const auto file = dir.write(name, "");
    EXPECT_EQ(extract_text(file), "");
    EXPECT_TRUE(log.contains("debug File is empty: " + file.string())) << log.all();
    // No reader ran, so no reader complained.
    EXPECT_EQ(log.lines().size(), 1u) << log.all();
  }
}

TEST(ExtractText, DispatchIgnoresLetterCaseAndRejectsUnknownSuffixes) {
  TempDir dir;
  {
    LogCapture log;
    EXPECT_EQ(extract_text(dir.write("notes.TXT", "Hello")), "Hello");
  }
  {
    LogCapture log;
    EXPECT_EQ(extract_text(dir.write("archive.zip", "PK junk")), "");
    EXPECT_TRUE(log.contains("debug Unsupported file type: .zip")) << log.all();
  }
  {
    LogCapture log;
    EXPECT_EQ(extract_text(dir.write("README", "plain")), "");
    EXPECT_TRUE(log.contains("debug Unsupported file type: ")) << log.all();
  }
  {
    // A damaged file named Scan.PDF reaches the PDF reader.
    LogCapture log;
    const auto file = dir.write("Scan.PDF", "not a pdf at all");
    EXPECT_EQ(extract_text(file), "");
    EXPECT_TRUE(log.contains("error PDF extraction error for " + file.string())) << log.all();
  }
  {
    LogCapture log;
    const auto file = dir.write("x.DOCX", "not a zip");
    EXPECT_EQ(extract_text(file), "");
    EXPECT_TRUE(log.contains("error DOCX extraction error for " + file.string())) << log.all();
  }
}

TEST(ExtractText, CutsToTheLimitInCodePoints) {
  TempDir dir;
  // Two-byte characters: a byte-based cut would keep half as many.
  std::string text;
  for (int i = 0; i < 7000; ++i) text += "\xC3\xA9";
  const auto file = dir.write("long.txt", text);
  LogCapture log;
  const std::string result = extract_text(file, 5000);
  EXPECT_EQ(code_point_count(result), 5000u);
  EXPECT_EQ(result, text.substr(0, 10000));
  EXPECT_TRUE(log.contains("debug Truncated text from 7000 to 5000 chars")) << log.all();

  EXPECT_EQ(code_point_count(extract_text(file)), MAX_TEXT_LENGTH);
  EXPECT_EQ(extract_text(dir.write("short.txt", "abc"), 3), "abc");
}

TEST(PlainText, DecodingAndLineEndings) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"\xE9", "\xC3\xA9"},                          // not UTF-8: read as Windows-1252
      {"caf\xC3\xA9", "caf\xC3\xA9"},                // UTF-8
      {"a\r\nb\rc\n", "a\nb\nc\n"},                  // CR LF and lone CR become LF
      {"\xC3\xA9\x80", "\xC3\x83\xC2\xA9\xE2\x82\xAC"},  // one bad byte: the whole file is Windows-1252
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // an encoded surrogate is not UTF-8
      {"\x93q\x94 \x81", "\xC2\x93q\xC2\x94 \xC2\x81"},    // 0x81 is not Windows-1252: Latin-1
      {"\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},          // the byte-order mark is kept as text
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(extract_text(dir.write("t.md", bytes)), expected);
  }
}

TEST(FileAttributes, SizeRoundsHalfToEvenAndIsAtLeastOne) {
  TempDir dir;
  const std::pair<std::size_t, int> cases[] = {{1, 1},    {512, 1}, {1536, 2}, {2560, 2},
                                               {3584, 4}, {0, 0},   {1024, 1}, {1535, 1}};
  for (const auto& [bytes, kb] : cases) {
    const auto file = dir.write("f.bin", std::string(bytes, 'x'));
    EXPECT_EQ(get_file_attributes(file)["file_size_kb"], kb) << bytes;
  }
}

TEST(FileAttributes, WordsParentFolderAndKeyOrder) {
  TempDir dir;
  const auto file = dir.write("Invoices/a.txt", "x");
  LogCapture log;
  const auto record = get_file_attributes(file, "  one two\nthree ");
  EXPECT_EQ(record.dump(), R"({"file_size_kb":1,"word_count":3,"parent_folder":"Invoices"})");
  EXPECT_TRUE(log.contains("debug Word count for a.txt: 3 words")) << log.all();
  EXPECT_EQ(get_file_attributes(file, "")["word_count"], 0);
}

TEST(FileAttributes, WordsSplitOnUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"a\xC2\xA0"
       "b",
       2},  // no-break space
      {"a\xE3\x80\x80"
       "b\xE2\x80\x83"
       "c",
       3},  // ideographic space, em space
      {"a\xE2\x80\x8B"
       "b",
       1},  // zero-width space is not white space
      {"\t\v\f\r\n", 0},
      {"\xC3\xA9t\xC3\xA9 caf\xC3\xA9", 2},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(count_words(text), words) << text;
}

TEST(FileAttributes, MissingFileKeepsDefaultsAndLogs) {
  LogCapture log;
  const auto record = get_file_attributes("/nonexistent/kavrel/Folder/x.txt", "a b");
  EXPECT_EQ(record["file_size_kb"], 0);
  EXPECT_EQ(record["parent_folder"], "Folder");
  EXPECT_EQ(record["word_count"], 2);
  EXPECT_TRUE(log.contains("error Failed to get file size for /nonexistent/kavrel/Folder/x.txt"))
      << log.all();
  EXPECT_EQ(get_file_attributes("/x.txt")["parent_folder"], "");
}

}  // namespace
}  // namespace kavrel
