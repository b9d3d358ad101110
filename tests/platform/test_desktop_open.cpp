#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_open.h"
#include "platform/text_paths.h"
#include "scratch_dir.h"

namespace {

namespace platform = kavrel::platform;

TEST(DesktopOpen, OpenerNeverReadsAPathAsAnOption) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-x.pdf", "./-x.pdf"}, {"--help", "./--help"}, {"/home/a/-x.pdf", "/home/a/-x.pdf"},
      {"notes.txt", "notes.txt"}, {"", ""}};
  for (const auto& [target, argument] : cases) EXPECT_EQ(platform::opener_path_argument(target), argument) << target;
}

// Explorer reads /select,"..." itself: the file is quoted whole and never
// escaped, a comma or space inside it stays part of the name, and the
// program's path is quoted by the usual rules.
TEST(DesktopOpen, ExplorerSelectsTheFileByItsOwnSyntax) {
  const auto line = [](const char* explorer, const char* file) {
    return platform::explorer_command_line(platform::path_from_utf8(explorer), platform::path_from_utf8(file));
  };
  EXPECT_EQ(line("C:\\Program Files\\x\\explorer.exe", "C:\\a.txt"),
            "\"C:\\Program Files\\x\\explorer.exe\" /select,\"C:\\a.txt\"");
  EXPECT_EQ(line("C:\\Windows\\explorer.exe", "C:\\notes, old\\a b.txt"),
            "C:\\Windows\\explorer.exe /select,\"C:\\notes, old\\a b.txt\"");
  EXPECT_EQ(line("C:\\Windows\\explorer.exe", "C:\\r\xC3\xA9sum\xC3\xA9\\\xE6\x96\x87\xE6\xA1\xA3.docx"),
            "C:\\Windows\\explorer.exe /select,\"C:\\r\xC3\xA9sum\xC3\xA9\\\xE6\x96\x87\xE6\xA1\xA3.docx\"");
}

TEST(DesktopOpen, MissingProgramIsAnErrorNotASilentSuccess) {
  kavrel::test::ScratchDir scratch;
  EXPECT_THROW(platform::start_detached(platform::path_to_utf8(scratch.path() / "no-such-program"), {}),
               std::runtime_error);
}

}  // namespace
