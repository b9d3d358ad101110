// UTF-8 names reach the file system intact, whatever the system's code page.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/scratch_dir.h"
#include "platform/text_paths.h"

namespace fs = std::filesystem;
using kavrel::platform::path_from_utf8;
using kavrel::platform::path_to_utf8;

namespace {

// The second name is split before e.txt because a \x escape takes in every hex digit that follows,
// and e is one.
const char* const kNames[] = {
    "plain.txt",
    "M\xC3\xBCller Stra\xC3\x9F" "e.txt",              // Latin-1 range: the ANSI code page would mangle it
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.md",          // CJK
    "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.csv",     // Cyrillic
    "\xF0\x9F\x93\x84 note.json",                       // outside the BMP: a surrogate pair in UTF-16
};

}  // namespace

TEST(TextPaths, UnicodeNamesSurviveCreationListingAndReading) {
  kavrel::test::ScratchDir dir;
  const fs::path folder = dir.path() / path_from_utf8("d\xC3\xA9j\xC3\xA0 vu");
  fs::create_directories(folder);
  for (const char* name : kNames) {
    const fs::path file = folder / path_from_utf8(name);
    // Each file holds its own name, so the listing below can check content against name without a
    // separate table.
    std::ofstream(file, std::ios::binary) << name;
    ASSERT_TRUE(fs::exists(file)) << name;
  }

  // A set, because directory_iterator gives entries in no specified order.
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(folder)) {
    listed.insert(path_to_utf8(entry.path().filename()));
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, path_to_utf8(entry.path().filename()));
  }
  // Equality catches a name that is missing as well as one that came back altered.
  EXPECT_EQ(listed, std::set<std::string>(std::begin(kNames), std::end(kNames)));

  for (const char* name : kNames) EXPECT_TRUE(fs::remove(folder / path_from_utf8(name))) << name;
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(TextPaths, ConversionRoundTripsAndKeepsSeparatorsMeaningful) {
  for (const char* name : kNames) EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
  // The forward slash separates components on Windows as well as on Linux, so the same literal
  // serves both.
  const fs::path nested = path_from_utf8("caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(path_to_utf8(nested.filename()), "r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(path_to_utf8(nested.parent_path()), "caf\xC3\xA9");
  EXPECT_EQ(path_to_utf8(path_from_utf8("")), "");
}

TEST(TextPaths, WithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // A folder counts as within itself, as the second row shows, but the parent of the root does
  // not, as the fifth does.
  const Case cases[] = {
      {"/home/u/docs/a.txt", "/home/u/docs", true},
      {"/home/u/docs", "/home/u/docs", true},
      {"/home/u/docs/a.txt", "/home/u/docs/", true},  // trailing separator on the root
      {"/home/u/docs2/a.txt", "/home/u/docs", false},  // a shared prefix is not a shared folder
      {"/home/u", "/home/u/docs", false},
      {"/home/u/other/a.txt", "/home/u/docs", false},
      {"/home/u/caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt", "/home/u/caf\xC3\xA9", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kavrel::platform::is_within(path_from_utf8(c.path), path_from_utf8(c.root)), c.within)
        << c.path << " in " << c.root;
}

TEST(TextPaths, OpenFileWritesAppendsAndReadsUnicodeNames) {
  kavrel::test::ScratchDir dir;
  for (const char* name : kNames) {
    const fs::path file = dir.path() / path_from_utf8(name);
    // The first pass creates the file with ab, the second adds cd. Were append mode to truncate,
    // only cd would be left and the read below would give 2 bytes, not 4.
    for (const auto& [mode, text] : {std::pair{"wb", "ab"}, std::pair{"ab", "cd"}}) {
      std::FILE* out = kavrel::platform::open_file(file, mode);
      ASSERT_NE(out, nullptr) << name << " " << mode;
      EXPECT_EQ(std::fwrite(text, 1, 2, out), 2u);
      // Buffered text may reach the file only here, so a failed write can show up in this result
      // alone.
      EXPECT_EQ(std::fclose(out), 0);
    }
    std::FILE* in = kavrel::platform::open_file(file, "rb");
    ASSERT_NE(in, nullptr) << name;
    char content[8] = {};
    // Asks for 8 bytes though 4 are expected, so surplus content would be noticed. The zeroed
    // buffer also ends the text for the string comparison.
    EXPECT_EQ(std::fread(content, 1, sizeof content, in), 4u);
    std::fclose(in);
    EXPECT_STREQ(content, "abcd") << name;
  }
  // Cleared first, so that ENOENT below can only come from the failed open.
  errno = 0;
  EXPECT_EQ(kavrel::platform::open_file(dir.path() / "missing.txt", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(TextPaths, EnvironmentValuesAreUtf8AndCanBeRemoved) {
  const char* kName = "KAVREL_PLATFORM_TEST_VALUE";
  const std::string value = "C:\\Users\\J\xC3\xBCrgen \xE6\x97\xA5";
  kavrel::platform::set_environment_value(kName, value);
  EXPECT_EQ(kavrel::platform::environment_value(kName), value);
  // nullopt removes the variable, and reading it then gives nullopt, not an empty string.
  kavrel::platform::set_environment_value(kName, std::nullopt);
  EXPECT_EQ(kavrel::platform::environment_value(kName), std::nullopt);
}

TEST(TextPaths, ExecutablePathNamesThisTestProgram) {
  const fs::path exe = kavrel::platform::executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(fs::exists(exe));
  // The stem leaves out .exe, so one name fits both systems; renaming the test program means
  // changing it here.
  EXPECT_EQ(exe.stem(), fs::path("platform_tests"));
}
