/*
 * Runs a helper program through hand_over with standard output pointed at a file, then compares
 * the exit status, the arguments the child recorded and the text it printed. A separate test fixes
 * the .exe ending of program names.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/hand_over.h"
#include "platform/text_paths.h"
#include "scratch_dir.h"

namespace {

namespace platform = kavrel::platform;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child gets every argument as sent, whatever the quoting rules make of
// tabs, quotes, backslashes and characters outside ASCII; its exit status
// and its standard output are the caller's.
TEST(HandOverWindows, ChildGetsTheArgumentsStreamsAndGivesItsStatus) {
  kavrel::test::ScratchDir scratch;
  const auto child = platform::executable_path().parent_path() / "hand_over_child.exe";
  const auto received = scratch.path() / L"re\u00e7u \u6587\u4ef6";
  const auto output = scratch.path() / "stdout.txt";
  // The second entry names the file the child records its arguments in, and the third is the exit
  // status expected back. Among the rest, an empty argument and backslashes before a quote or at
  // the end are the hard cases for quoting.
  const std::vector<std::string> arguments = {
      "kavrel-service", platform::path_to_utf8(received), "7", "", "tab\there", "say \"hi\"", "C:\\dir\\",
      "with space\\", "a\\\\\"b", "\xD0\x9A\xD0\xB0\xD0\xB2 \xE6\x96\x87", "\xF0\x9F\x93\x84", "--reindex"};

  // TRUE makes the handle inheritable; without it the child could not use the file as its output.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, file);
  std::string error;
  const auto status = platform::hand_over(child, arguments, error);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ::CloseHandle(file);

  // Checked only once the standard handle is restored, because a failing ASSERT leaves the test at
  // once.
  ASSERT_TRUE(status.has_value()) << error;
  EXPECT_EQ(*status, 7);
  std::string expected;
  // A NUL cannot occur inside an argument, so it marks each end clearly, and the empty argument
  // shows as a lone NUL.
  for (const auto& argument : arguments) expected += argument + '\0';
  EXPECT_EQ(file_text(received), expected);
  EXPECT_EQ(file_text(output), "from the child\n");
}

TEST(HandOverWindows, ProgramNamesEndInExe) {
  EXPECT_EQ(platform::program_file_name("kavrel-service"), std::filesystem::path(L"kavrel-service.exe"));
}

}  // namespace
