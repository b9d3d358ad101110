// The per-user single-instance lock, held by real processes.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "common/version.h"
#include "store/instance_lock.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Checks who may hold a SingleInstance lock, and what its file contains, as holders come and go.
// LockHolder forks a child that takes the lock and reports over a pipe, so a test continues only
// once the child has tried. The tests then compete for the same id from this process and read the
// process id from the lock file.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child process that takes the lock `id`, reports the outcome on a pipe and
// then waits to be killed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& id) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // The child never leaves its branch: it pauses until killed, keeping its lock object alive and
    // never running the parent's tests.
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      kavrel::SingleInstance lock(id);
      char answer = lock.is_already_running() ? 'T' : 'F';
      if (write(fds[1], &answer, 1) != 1) _exit(1);
      for (;;) pause();
    }
    // With the parent's copy of the write end closed, the read below returns 0 instead of hanging
    // if the child dies without answering.
    close(fds[1]);
    if (read(fds[0], &answer_, 1) != 1) answer_ = '?';
    close(fds[0]);
  }
  ~LockHolder() { kill_now(); }
  bool child_saw_taken() const { return answer_ == 'T'; }
  pid_t pid() const { return pid_; }
  void kill_now() {
    // Makes a second call harmless, as when the destructor follows an explicit kill. It also keeps
    // -1 away from kill(), where it would address every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Waits until the child is really gone, so its lock is no longer held when the next attempt is
    // made.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  char answer_ = '?';
};

}  // namespace

TEST(SingleInstance, AnotherProcessHoldingTheLockIsSeenUntilItDies) {
  kavrel::test::TempHome home;
  const fs::path lock_file = home.runtime_dir() / "kavrelcli.lock";

  LockHolder holder("kavrelcli");
  ASSERT_FALSE(holder.child_saw_taken());
  EXPECT_EQ(read_bytes(lock_file), std::to_string(holder.pid()));

  {
    kavrel::SingleInstance second("kavrelcli");
    EXPECT_TRUE(second.is_already_running());
    EXPECT_EQ(read_bytes(lock_file), std::to_string(holder.pid()))
        << "a failed attempt keeps the holder's id";
  }

  // A killed holder leaves no stale lock; the new holder's id replaces the old one.
  holder.kill_now();
  // SIGKILL runs no destructors, so the lock has to end with the process itself.
  kavrel::SingleInstance third("kavrelcli");
  EXPECT_FALSE(third.is_already_running());
  EXPECT_EQ(read_bytes(lock_file), std::to_string(getpid()));
}

TEST(SingleInstance, SecondObjectInSameProcessSeesTakenAndRelease) {
  kavrel::test::TempHome home;
  {
    kavrel::SingleInstance first("kavrel");
    ASSERT_FALSE(first.is_already_running());
    kavrel::SingleInstance second("kavrel");
    EXPECT_TRUE(second.is_already_running());
    // Ids are independent.
    kavrel::SingleInstance other("kavrelcli_maintenance");
    EXPECT_FALSE(other.is_already_running());
  }
  kavrel::SingleInstance after("kavrel");
  EXPECT_FALSE(after.is_already_running()) << "destroying the holder releases the lock";
}

TEST(SingleInstance, WithoutRuntimeDirTheLockLivesInTheSecuredDataDir) {
  kavrel::test::TempHome home;
  home.set("XDG_RUNTIME_DIR", "");
  kavrel::SingleInstance lock("kavrelcli");
  ASSERT_FALSE(lock.is_already_running());
  const fs::path lock_file = home.data_dir() / "kavrelcli.lock";
  EXPECT_EQ(read_bytes(lock_file), std::to_string(getpid()));
  struct stat st {};
  ASSERT_EQ(stat(home.data_dir().c_str(), &st), 0);
  // The mask keeps the permission bits only: access for the owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, UncreatableBaseDirectoryThrows) {
  kavrel::test::TempHome home;
  std::ofstream(home.root() / "file") << "x";
  // The parent of this path is a regular file, so no directory can be created there.
  home.set("XDG_RUNTIME_DIR", home.root() / "file/sub");
  // Construction stands outside the expectation: the error is due when the lock is first asked
  // for.
  kavrel::SingleInstance lock("kavrelcli");
  EXPECT_ANY_THROW(lock.is_already_running());
}

TEST(Version, OneText) { EXPECT_STREQ(kavrel::VERSION, "0.1.12"); }
