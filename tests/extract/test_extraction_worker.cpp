// The confined extraction worker: the real one reads files as extraction in
// process does, and a stand-in that crashes, hangs or runs out of memory
// shows each failure reported and the worker started afresh.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "extract/extract_fixtures.h"
#include "extract/extraction_worker.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

TEST(ExtractionWorker, RealWorkerGivesBothTextsAndKeepsGoing) {
  TempDir dir;
  ExtractionWorker worker(KAVREL_EXTRACT_PATH, WorkerLimits{});
  ExtractionLimits limits;
  limits.max_chars = 5;
  limits.max_content_chars = 100;
  for (int i = 0; i < 3; ++i) {
    const Extraction out = worker.extract(dir.write("a.csv", "x,y\n1,2\n"), limits);
    EXPECT_EQ(out.failure, "");
    EXPECT_EQ(out.text, "x, y\n");
    EXPECT_EQ(out.content, "x, y\n1, 2");
  }
  // A reader's own failure is no worker failure: the text is just empty.
  const Extraction bad = worker.extract(dir.write("b.json", "{"), limits);
  EXPECT_EQ(bad.failure, "");
  EXPECT_EQ(bad.text, "");
}

TEST(ExtractionWorker, CrashHangAndMemoryGiveReasonsAndAFreshWorker) {
  TempDir dir;
  WorkerLimits limits;
  limits.memory_mb = 512;
  limits.deadline = 1s;
  ExtractionWorker worker(FAKE_WORKER_PATH, limits);
  const std::pair<const char*, const char*> cases[] = {
      {"crash.txt", "the reader crashed (Segmentation fault)"},
      {"hang.txt", "reading it took longer than 1 s"},
      {"oom.txt", "reading it needed more than 512 MB of memory"},
  };
  for (const auto& [name, reason] : cases) {
    EXPECT_EQ(worker.extract(dir.write(name, "x"), {}).failure, reason) << name;
    const Extraction next = worker.extract(dir.write("fine.txt", "x"), {});
    EXPECT_EQ(next.failure, "") << "after " << name;
    EXPECT_EQ(next.text, "read fine.txt");
    EXPECT_EQ(next.content, "all of fine.txt");
  }
}

TEST(ExtractionWorker, CancelEndsTheRequestInProgress) {
  TempDir dir;
  WorkerLimits limits;
  limits.deadline = 60s;
  ExtractionWorker worker(FAKE_WORKER_PATH, limits);
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    worker.cancel();
  });
  EXPECT_THROW(worker.extract(dir.write("hang.txt", "x"), {}), std::runtime_error);
  canceller.join();
  EXPECT_EQ(worker.extract(dir.write("fine.txt", "x"), {}).text, "read fine.txt");
}

// A worker that cannot start says nothing about the file: no failure to
// record, an error for the caller.
TEST(ExtractionWorker, MissingProgramIsAnErrorNotAFileFailure) {
  TempDir dir;
  ExtractionWorker worker(dir.path() / "no-such-program", WorkerLimits{});
  EXPECT_THROW(worker.extract(dir.write("a.txt", "x"), {}), std::runtime_error);
}

// The limits the worker puts on itself, checked in a child process.
TEST(ExtractionWorker, ConfinementRefusesNetworkAndExecAndLimitsMemory) {
  const pid_t child = fork();
  if (child == 0) {
    WorkerLimits limits;
    limits.memory_mb = 1024;
    confine_process(limits);
    int failures = 0;
    errno = 0;
    if (socket(AF_INET, SOCK_STREAM, 0) >= 0 || errno != EACCES) failures |= 1;
    if (socket(AF_INET6, SOCK_DGRAM, 0) >= 0) failures |= 2;
    if (socket(AF_UNIX, SOCK_STREAM, 0) < 0) failures |= 4;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (execv("/bin/true", argv) == 0 || errno != EACCES) failures |= 8;
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) failures |= 16;
    rlimit memory{};
    getrlimit(RLIMIT_AS, &memory);
    if (memory.rlim_cur != 1024ull << 20) failures |= 32;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

TEST(PrivateTempDirectory, IsPrivateAndDropsWhatDeadServicesLeft) {
  test::TempHome home;
  const auto base = home.runtime_dir() / "kavrel" / "tmp";
  std::filesystem::create_directories(base / "999999999");  // no such process
  std::ofstream(base / "999999999" / "kavrel-picture-1.png") << "left over";
  std::filesystem::create_directories(base / "1");  // init: alive, kept
  const auto own = private_temp_directory();
  EXPECT_EQ(own, base / std::to_string(getpid()));
  EXPECT_FALSE(std::filesystem::exists(base / "999999999"));
  EXPECT_TRUE(std::filesystem::exists(base / "1"));
  for (const auto& dir : {base, own}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700) << dir;
  }
}

}  // namespace
}  // namespace kavrel
