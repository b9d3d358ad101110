#include <gtest/gtest.h>

#include <string>

#include "platform/desktop_open.h"
#include "platform/text_paths.h"
#include "scratch_dir.h"
#include "started_output.h"

namespace {

namespace platform = kavrel::platform;

// The started program gets its arguments whole, non-ASCII included, and
// runs on after the call returns.
TEST(DesktopOpenWindows, StartsDetachedWithItsArguments) {
  kavrel::test::ScratchDir scratch;
  const auto child = platform::executable_path().parent_path() / "hand_over_child.exe";
  const auto out = scratch.path() / L"d\u00e9tach\u00e9 \u6587";
  platform::start_detached(platform::path_to_utf8(child), {platform::path_to_utf8(out), "0", "a b"});
  const std::string expected =
      platform::path_to_utf8(child) + '\0' + platform::path_to_utf8(out) + '\0' + "0" + '\0' + "a b" + '\0';
  EXPECT_EQ(kavrel::test::wait_for_contents(out, expected), expected);
}

// Explorer wants the file's path resolved and with the system's separators.
TEST(DesktopOpenWindows, ExplorerGetsTheResolvedPath) {
  EXPECT_EQ(platform::explorer_command_line(L"C:\\Windows\\explorer.exe", L"C:/a/b/../c d.txt"),
            "C:\\Windows\\explorer.exe /select,\"C:\\a\\c d.txt\"");
}

}  // namespace
