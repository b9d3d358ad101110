// Rewrites through a temporary file keep the target's permission bits, a new file gets what
// the umask gives, and a symbolic link stays a link: POSIX modes and links, Linux only.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

size_t entry_count(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicFile, ReplacesContentKeepingPermissionBits) {
  kavrel::test::TempHome home;
  const fs::path target = home.root() / "state.json";
  std::ofstream(target) << "a much longer old content that must not leave a tail";
  // 0604 is a mode the common umasks do not produce (022 gives 0644), so finding it afterwards
  // shows that it was carried over.
  chmod(target.c_str(), 0604);

  kavrel::write_file_atomically(target, "new");

  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_EQ(mode_of(target), 0604u);
  EXPECT_EQ(entry_count(home.root()), 2u) << "the home's run/ and the target; no temporary file left";
}

TEST(AtomicFile, NewFileGetsUmaskDefaultMode) {
  kavrel::test::TempHome home;
  // The umask belongs to the whole process, so it is put back right after the write. A new file's
  // usual 0666 without the bits of 027 is the 0640 expected below.
  const mode_t old_mask = umask(027);
  // The explicit length 8 keeps the leading NUL, which would otherwise end the literal at once.
  kavrel::write_file_atomically(home.root() / "fresh", std::string("\0binary\xff", 8));
  umask(old_mask);
  EXPECT_EQ(read_bytes(home.root() / "fresh"), std::string("\0binary\xff", 8));
  EXPECT_EQ(mode_of(home.root() / "fresh"), 0640u);
}

TEST(AtomicFile, SymlinkStaysAndItsTargetIsReplaced) {
  kavrel::test::TempHome home;
  fs::create_directories(home.root() / "real");
  const fs::path real = home.root() / "real/config.json";
  std::ofstream(real) << "old";
  const fs::path link = home.root() / "link.json";
  fs::create_symlink(real, link);

  kavrel::write_file_atomically(link, "new");

  // is_symlink looks at the link itself. A plain rename onto link.json would have put a regular
  // file there and left "old" in the real one.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(real), "new");
}
