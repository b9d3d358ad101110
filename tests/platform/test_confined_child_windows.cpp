/*
 * Starts a small probe program as a confined child and checks from its answers that each
 * restriction holds: memory, processor time, further processes, files, integrity level and
 * inherited handles. Each test builds a spec whose first argument tells the probe what to try,
 * then reads its one message over the channel and, in some tests, its exit status. Under Wine a
 * test is skipped only after the child's answer has shown that the restriction is not enforced
 * there, so on Windows the same answer fails.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/confined_child.h"
#include "platform/host.h"
#include "platform/text_paths.h"
#include "scratch_dir.h"

namespace {

namespace platform = kavrel::platform;

// The probe has to lie in the same folder as the test program.
std::filesystem::path probe() { return platform::executable_path().parent_path() / "confined_probe.exe"; }

// The defaults are roomy enough for the probe's ordinary work, so a test passes only the limit it
// wants to reach.
platform::ChildSpec spec(std::vector<std::string> arguments, std::uint64_t memory_mb = 64,
                         std::chrono::seconds processor_time = std::chrono::seconds(30)) {
  platform::ChildSpec out;
  out.program = probe();
  out.arguments = std::move(arguments);
  out.limits.memory_mb = memory_mb;
  out.limits.processor_time = processor_time;
  return out;
}

// The child's one message, or "" when it ended without one.
std::string answer(platform::ConfinedChild& child) {
  // A message is one length byte and then that many bytes. The cast to unsigned char below keeps a
  // length above 127 from turning negative.
  std::string length, text;
  if (child.read(1, length) != platform::ChannelStatus::kOk) return "";
  if (child.read(static_cast<unsigned char>(length[0]), text) != platform::ChannelStatus::kOk) return "";
  return text;
}

std::filesystem::path write_file(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

HANDLE open_for_reading(const std::filesystem::path& path, bool inheritable) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
  return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, &attributes, OPEN_EXISTING, 0, nullptr);
}

TEST(ConfinedChildWindows, AllocationPastTheMemoryCeilingIsRefused) {
  {
    platform::ConfinedChild child(spec({"allocate", "16"}));
    EXPECT_EQ(answer(child), "allocated");  // the probe itself works under the ceiling
    EXPECT_EQ(child.wait(), 0u);
  }
  // 256 MiB is four times the default ceiling of 64 MiB, whereas the 16 MiB above fit under it.
  platform::ConfinedChild child(spec({"allocate", "256"}));
  const std::string said = answer(child);
  if (said == "allocated" && platform::running_under_wine())
    GTEST_SKIP() << "Wine does not enforce a job's per-process memory limit";
  // An empty answer passes too: the child may be ended before it can report the refusal.
  EXPECT_TRUE(said.starts_with("refused") || said.empty()) << said;
}

TEST(ConfinedChildWindows, StartingAnotherProcessIsRefused) {
  platform::ConfinedChild child(spec({"spawn"}));
  const std::string said = answer(child);
  if (said == "started" && platform::running_under_wine())
    GTEST_SKIP() << "Wine does not enforce a job's active-process limit";
  EXPECT_TRUE(said.starts_with("refused")) << said;
}

TEST(ConfinedChildWindows, OpeningTheUsersFileByNameIsRefused) {
  kavrel::test::ScratchDir scratch;
  const auto secret = write_file(scratch.path() / L"secr\u00e8t.txt", "private");
  platform::ConfinedChild child(spec({"open", platform::path_to_utf8(secret)}));
  const std::string said = answer(child);
  if (said == "opened" && platform::running_under_wine())
    GTEST_SKIP() << "Wine checks no restricted token or integrity level against files";
  EXPECT_TRUE(said.starts_with("refused")) << said;
}

TEST(ConfinedChildWindows, RunsAtLowIntegrity) {
  platform::ConfinedChild child(spec({"integrity"}));
  const std::string said = answer(child);
  if (said != "level 4096" && platform::running_under_wine())
    GTEST_SKIP() << "Wine does not keep the integrity level set on a token (" << said << ")";
  // 4096 is 0x1000, the system's value for low integrity.
  EXPECT_EQ(said, "level 4096");
}

// The document arrives as a handle duplicated into the child, and the child
// reads it through that handle alone.
TEST(ConfinedChildWindows, ReadsTheFileItIsGiven) {
  kavrel::test::ScratchDir scratch;
  const auto document = write_file(scratch.path() / L"\u6587\u66f8.txt", "the document's text");
  HANDLE file = open_for_reading(document, false);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  platform::ConfinedChild child(spec({"given"}));
  // Returns the number under which the child knows the file, so this process can close its own
  // handle at once.
  const std::uint64_t remote = child.give(reinterpret_cast<platform::NativeHandle>(file));
  ::CloseHandle(file);
  // Sent as eight raw bytes, which the probe reads straight into an integer of the same size.
  ASSERT_TRUE(child.write(std::string(reinterpret_cast<const char*>(&remote), sizeof remote)));
  EXPECT_EQ(answer(child), "read the document's text");
  EXPECT_EQ(child.wait(), 0u);
}

// A handle this process left inheritable does not reach the child: only
// the channel and the log stream do.
TEST(ConfinedChildWindows, InheritsNoHandleButItsOwn) {
  kavrel::test::ScratchDir scratch;
  const auto other = write_file(scratch.path() / "other.txt", "not for the child");
  HANDLE file = open_for_reading(other, true);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The number is valid in this process only. If the handle were inherited it would keep that
  // number in the child, and the read would succeed.
  platform::ConfinedChild child(spec({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(file))}));
  const std::string said = answer(child);
  ::CloseHandle(file);
  EXPECT_TRUE(said.starts_with("refused")) << said;
}

TEST(ConfinedChildWindows, ProcessorTimePastTheLimitEndsTheChild) {
  // The probe would stop by itself after 6 seconds and say "spun"; the limit of 1 second has to
  // end it first, hence no message and a status other than 0.
  platform::ConfinedChild child(spec({"spin", "6"}, 64, std::chrono::seconds(1)));
  const std::string said = answer(child);
  const std::uint32_t status = child.wait();
  if (said == "spun" && platform::running_under_wine())
    GTEST_SKIP() << "Wine does not enforce a job's per-process time limit";
  EXPECT_EQ(said, "");
  EXPECT_NE(status, 0u);
}

TEST(ConfinedChildWindows, ChannelReadWaitsNoLongerThanItsDeadline) {
  platform::ConfinedChild child(spec({"given"}));  // waits for a handle that never comes
  std::string out;
  EXPECT_EQ(child.read(1, out, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
            platform::ChannelStatus::kTimedOut);
  // Once the child is gone the channel reports its end, so the read below returns even without a
  // deadline.
  child.kill();
  EXPECT_EQ(child.read(1, out), platform::ChannelStatus::kClosed);
}

TEST(ConfinedChildWindows, MissingProgramIsAnError) {
  auto missing = spec({"noop"});
  missing.program = probe().parent_path() / "no-such-probe.exe";
  // The failure has to come from the constructor, before there is a child to read from or wait
  // for.
  EXPECT_THROW(platform::ConfinedChild{missing}, std::runtime_error);
}

}  // namespace
