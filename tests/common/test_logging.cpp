// The service's log line format and level switch, read back from standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/logging.h"
#include "common/utf8.h"
#include "support/temp_home.h"

namespace {

// Sends file descriptor 2 to a file for the object's life.
class StderrCapture {
 public:
  // Flushes first so that bytes still buffered go to the old target, then keeps a duplicate of
  // descriptor 2 for restore() to put back.
  explicit StderrCapture(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // Descriptor 2 now refers to the open file by itself, so the extra descriptor can go.
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string finish() {
    // Restoring before reading flushes what is still buffered into the file.
    restore();
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  // Runs once in effect: saved_ becomes -1 after the first call, so the destructor does nothing
  // after finish().
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace

TEST(Logging, LineFormatLevelNamesAndVerboseSwitch) {
  kavrel::test::TempHome home;
  StderrCapture capture(home.root() / "stderr.txt");
  kavrel::setup_logging();
  spdlog::debug("hidden at INFO");
  spdlog::info("plain {}", 1);
  spdlog::warn("careful");
  spdlog::error("broken: ü ✅");
  kavrel::set_verbose_logging(true);
  spdlog::debug("now shown");
  kavrel::set_verbose_logging(false);
  spdlog::debug("hidden again");
  const std::string text = capture.finish();

  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
  const std::regex expected("^" + stamp + " - INFO - plain 1\n" + stamp + " - WARNING - careful\n" + stamp +
                            " - ERROR - broken: ü ✅\n" + stamp + " - DEBUG - now shown\n$");
  // regex_match must cover the whole text, so a line from either hidden debug call would fail the
  // test as surely as a missing one.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// A file name with terminal escapes must neither retitle nor clear the
// terminal that shows the log, nor start a line of its own.
TEST(Logging, ControlCharactersInMessagesAreEscaped) {
  kavrel::test::TempHome home;
  StderrCapture capture(home.root() / "stderr.txt");
  kavrel::setup_logging();
  spdlog::info("File deleted: {}", "/docs/\x1b]0;owned\x07\x1b[2J\nFAKE - ERROR - x\xc2\x9b.txt");
  // The newline that opens this message stays a real line break, while the one inside the file
  // name above comes out as \x0a.
  spdlog::info("\nReceived signal {}, shutting down...", 15);
  const std::string text = capture.finish();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find(R"( - INFO - File deleted: /docs/\x1b]0;owned\x07\x1b[2J\x0aFAKE - ERROR - x\u009b.txt)"
                      "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" - INFO - \nReceived signal 15, shutting down...\n"), std::string::npos) << text;
}

// Bytes that are not valid UTF-8 are shown one by one as \xff\xfe, while valid text such as ü
// passes unchanged. The NUL case gives its length, 3 + 1 + 4 = 8, because a plain literal would
// end at the NUL.
TEST(EscapeControlCharacters, TableOfCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ü ✅ name.pdf", "plain ü ✅ name.pdf"},
      {"a\x1b[2Jb", R"(a\x1b[2Jb)"},
      {"tab\tand\x7f", R"(tab\x09and\x7f)"},
      {"c1 \xc2\x9b csi", R"(c1 \u009b csi)"},
      {"broken \xff\xfe utf-8", R"(broken \xff\xfe utf-8)"},
      {"line\nfeed", R"(line\x0afeed)"},
      {std::string("nul\0byte", 8), R"(nul\x00byte)"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(kavrel::escape_control_characters(raw), shown) << shown;
  // With true as second argument the newline is kept, but ESC is still escaped.
  EXPECT_EQ(kavrel::escape_control_characters("a\nb\x1b", true), "a\nb\\x1b");
}
