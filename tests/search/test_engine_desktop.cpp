// What the engine does on the desktop over a real index file: deletion that
// never loses a file's row while the file is still there, and the environment
// of the programs it starts.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "engine_fixture.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace kavrel {
namespace {

TEST(ExternalLaunchEnv, CleansThePrivateLibraryDirectory) {
  const std::string lib = "/opt/kavrel/lib/kavrel";
  // Entries below the private directory are cut out of each list. LD_LIBRARY_PATH keeps
  // "/usr/lib", QT_PLUGIN_PATH has nothing left and disappears, and XDG_DATA_DIRS takes the
  // cleaned value of its _ORIG twin, which is then dropped. LONELY_ORIG has no variable to restore
  // and stays.
  const auto env = SearchEngine::_external_launch_env(
      {{"LD_LIBRARY_PATH", lib + ":/usr/lib"},
       {"QT_PLUGIN_PATH", lib + "/plugins"},
       {"PATH", "/usr/bin"},
       {"XDG_DATA_DIRS", lib + "/share"},
       {"XDG_DATA_DIRS_ORIG", "/usr/share:" + lib + "/x"},
       {"LONELY_ORIG", "kept"}},
      lib);
  // Compared as maps, so the order of the returned variables does not matter.
  const std::map<std::string, std::string> got(env.begin(), env.end());
  const std::map<std::string, std::string> expected = {
      {"LD_LIBRARY_PATH", "/usr/lib"}, {"PATH", "/usr/bin"}, {"XDG_DATA_DIRS", "/usr/share"}, {"LONELY_ORIG", "kept"}};
  EXPECT_EQ(got, expected);
  // Outside the self-contained form the environment passes unchanged.
  const std::vector<std::pair<std::string, std::string>> plain = {{"LD_LIBRARY_PATH", lib}};
  EXPECT_EQ(SearchEngine::_external_launch_env(plain, ""), plain);
}

TEST_F(EngineTest, DeleteRemovesFileThenRowAndRefusesDirectories) {
  const auto kept = add("keep.txt", {{"summary", "kept"}});
  // The leading dash, the space and the quotes are characters that a shell or an option parser
  // would treat specially.
  const auto doomed = add("-doomed 'quoted'.txt", {{"summary", "doomed"}});
  testing::internal::CaptureStdout();
  EXPECT_FALSE(engine_->delete_file(docs_.string()));
  // A path of blanks counts as empty and is refused with its own message.
  EXPECT_FALSE(engine_->delete_file("   "));
  EXPECT_TRUE(engine_->delete_file(doomed.string()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: Cannot delete directory: " + docs_.string()), std::string::npos);
  EXPECT_NE(out.find("Error: Empty file path provided"), std::string::npos);
  EXPECT_FALSE(fs::exists(doomed));
  EXPECT_FALSE(db_->is_indexed(doomed));
  EXPECT_TRUE(fs::exists(kept));

  // Nothing on disk: only the row goes, and the result is the row removal's.
  fs::remove(kept);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(engine_->delete_file(kept.string()));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Warning: File does not exist on disk: "), std::string::npos);
  EXPECT_FALSE(db_->is_indexed(kept));
}

TEST_F(EngineTest, DeleteKeepsTheRowWhenTheFileCannotBeRemoved) {
  const fs::path locked_dir = docs_ / "locked";
  fs::create_directories(locked_dir);
  const fs::path file = locked_dir / "stuck.txt";
  // The file has to be created before the directory is locked, since creating a name needs write
  // permission there too.
  std::ofstream(file) << "x";
  db_->upsert_file(file, {{"summary", "stuck"}}, "h");
  // Removing a file needs write permission on its directory, not on the file. Read and search
  // permission remain, so the engine can still see the file that it fails to delete.
  fs::permissions(locked_dir, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) GTEST_SKIP() << "root can remove files from a read-only directory";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(engine_->delete_file(file.string()));
  testing::internal::GetCapturedStdout();
  // Write permission is given back so that the directory can be emptied again.
  fs::permissions(locked_dir, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(db_->is_indexed(file));
}

TEST_F(EngineTest, DuplicateGroupsSummaryAndGroupDeletion) {
  for (const auto* name : {"a1.txt", "a2.txt", "a3.txt"}) {
    const fs::path path = docs_ / name;
    std::ofstream(path) << "same";
    // The equal hash passed here forms the group, and the 10 KB come from the metadata, not from
    // the four bytes on disk.
    db_->upsert_file(path, {{"summary", "dup"}, {"file_size_kb", 10}}, "same-hash");
  }
  const auto summary = engine_->get_duplicate_summary();
  EXPECT_EQ(summary["total_groups"], 1);
  // One copy has to stay, so the waste is (3 - 1) * 10 = 20 KB.
  EXPECT_EQ(summary["total_wasted_kb"], 20);
  EXPECT_EQ(summary["total_files"], 3);
  EXPECT_EQ(summary["wasted_readable"], "20.0 KB");

  testing::internal::CaptureStdout();
  const auto result = engine_->delete_duplicate_group(0);
  // An index past the last group must come back as an entry in "errors" instead of an exception.
  const auto invalid = engine_->delete_duplicate_group(5);
  testing::internal::GetCapturedStdout();
  // Three copies less the one kept.
  EXPECT_EQ(result["deleted_count"], 2);
  EXPECT_EQ(result["errors"], json::array());
  EXPECT_TRUE(fs::exists(result["kept_path"].get<std::string>()));
  EXPECT_EQ(invalid["errors"], json::array({"Invalid group index"}));
}

}  // namespace
}  // namespace kavrel
