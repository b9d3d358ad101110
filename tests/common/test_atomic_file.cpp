// Rewrites through a temporary file: content and failures (permission bits and symbolic
// links: test_atomic_file_posix.cpp).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t entry_count(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicFile, ReplacesLongerContentLeavingNoTemporary) {
  kavrel::test::TempHome home;
  const fs::path target = home.root() / "state.json";
  std::ofstream(target) << "a much longer old content that must not leave a tail";

  kavrel::write_file_atomically(target, std::string("new\0\xff", 5));

  EXPECT_EQ(read_bytes(target), std::string("new\0\xff", 5));
  EXPECT_EQ(entry_count(home.root()), 2u) << "the home's run/ and the target; no temporary file left";
}

TEST(AtomicFile, FailureLeavesNothingBehind) {
  kavrel::test::TempHome home;
  EXPECT_THROW(kavrel::write_file_atomically(home.root() / "missing-dir/file", "x"), std::runtime_error);
  EXPECT_FALSE(fs::exists(home.root() / "missing-dir"));

  // A directory in the target's place cannot be renamed over: the old entry stays and no temporary remains.
  fs::create_directories(home.root() / "occupied");
  EXPECT_THROW(kavrel::write_file_atomically(home.root() / "occupied", "x"), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(home.root() / "occupied"));
  EXPECT_EQ(entry_count(home.root()), 2u);
}
