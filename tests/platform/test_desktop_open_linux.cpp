#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/desktop_open.h"
#include "scratch_dir.h"
#include "started_output.h"

namespace {

// The program gets exactly the environment given, and is left to nobody:
// no child of this process remains to be waited for.
TEST(DesktopOpenLinux, StartsDetachedWithTheEnvironmentGiven) {
  kavrel::test::ScratchDir scratch;
  const auto out = scratch.path() / "out";
  kavrel::platform::start_detached(
      "sh", {"-c", "printf '%s|%s' \"$KAVREL_PROBE\" \"${HOME-unset}\" > \"$1.part\" && mv \"$1.part\" \"$1\"", "sh",
             out.string()},
      kavrel::platform::Environment{{"KAVREL_PROBE", "given"}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(kavrel::test::wait_for_contents(out, "given|unset"), "given|unset");
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
