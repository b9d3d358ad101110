// The token file's owner-only rights: the file is the user's alone whether it is
// new or replaces an older one that others could read.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/owner_only.h"
#include "platform/scratch_dir.h"
#include "platform/text_paths.h"
#include "platform/host.h"

namespace fs = std::filesystem;

namespace {

// Wine (8.0, run as root here) derives a file's ACL from its Unix mode and does not keep
// the one a program sets, so the ACL is checked on Windows itself only.
constexpr const char* kWineKeepsNoAcl = "Wine does not keep the ACL a program sets on a file";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(OwnerOnly, NewFileInAMissingFolderIsTheOwnersAlone) {
  kavrel::test::ScratchDir dir;
  const fs::path file = dir.path() / kavrel::platform::path_from_utf8("donn\xC3\xA9" "es") / "command.token";
  kavrel::platform::write_owner_only_file(file, "0123abcd");
  EXPECT_EQ(read_all(file), "0123abcd");
  if (kavrel::platform::running_under_wine()) GTEST_SKIP() << kWineKeepsNoAcl;
  EXPECT_TRUE(kavrel::platform::is_owner_only(file));
}

TEST(OwnerOnly, ReplacingAnOpenFileTakesAwayOthersRightsAndTheOldContent) {
  kavrel::test::ScratchDir dir;
  const fs::path file = dir.path() / "command.token";
  std::ofstream(file, std::ios::binary) << "a much longer token that others could read";
  fs::permissions(file, fs::perms::all, fs::perm_options::add);
  ASSERT_FALSE(kavrel::platform::is_owner_only(file)) << "the fixture must start readable by others";

  kavrel::platform::write_owner_only_file(file, "short");
  EXPECT_EQ(read_all(file), "short");
  if (kavrel::platform::running_under_wine()) GTEST_SKIP() << kWineKeepsNoAcl;
  EXPECT_TRUE(kavrel::platform::is_owner_only(file));
}

TEST(OwnerOnly, MissingFileIsNotReportedAsOwnerOnly) {
  kavrel::test::ScratchDir dir;
  EXPECT_FALSE(kavrel::platform::is_owner_only(dir.path() / "absent"));
}
