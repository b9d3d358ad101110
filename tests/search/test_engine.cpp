// The search engine over a real index file: query classification and
// rewriting, merged ordering, deletion that never loses a file's row while the
// file is still there, day grouping and the child launch environment.

#include <gtest/gtest.h>

#include <fstream>

#include "common/local_clock.h"
#include "search/engine.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace kavrel {
namespace {

TEST(PreprocessQuery, RewritesTypedTextIntoSafeFts5) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invoice", "\"invoice\"*"},
      {"  rock and roll ", "\"rock\" AND \"roll\""},
      {"rock AND roll", "\"rock\" AND \"roll\""},
      {"rock roll", "\"rock\" AND \"roll\""},
      {"\"annual report\"", "\"annual report\"*"},
      {"ANDROID notes", "\"ANDROID\" AND \"notes\""},
      {"NOT", " "},
      {"", ""},
      {"-", "\"-\"*"},
      {"a(b):c+d-e", "\"a(b):c+d-e\"*"},
      {"x\"y z", "\"xy z\"*"},  // text before a quote joins the quoted words
      {"\"unclosed words", "\"unclosed words\"*"},
      {"\"\" \"", "\"\" \""},  // only quotes and blanks: no words
      {"or_else", "\"or_else\"*"},
      // Words end where Unicode letters end, and Unicode spaces separate them.
      {"\u00abAND\u00bb roll", "\"\u00ab\" AND \"\u00bb\" AND \"roll\""},
      {"NOT\u2014draft", "\"\u2014draft\"*"},
      {"rock\u00a0roll", "\"rock\" AND \"roll\""},
      {"AND\u3000notes", "\"notes\"*"},
      {"caf\u00e9 OR th\u00e9", "\"caf\u00e9\" AND \"th\u00e9\""},
      {"\u00e9tNOT \u00c9t\u00e9AND", "\"\u00e9tNOT\" AND \"\u00c9t\u00e9AND\""},
      {"ORe\u0301", "\"ORe\u0301\"*"},  // a combining accent belongs to its word
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(SearchEngine::_preprocess_query(input), expected) << input;
}

TEST(FormatFileSize, UsesTheLargestFittingUnit) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"}, {-5, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {1073741824LL * 3, "3.0 GB"}, {1099511627776LL, "1.0 TB"}};
  for (const auto& [size, expected] : cases) EXPECT_EQ(SearchEngine::_format_file_size(size), expected) << size;
}

TEST(ExternalLaunchEnv, CleansThePrivateLibraryDirectory) {
  const std::string lib = "/opt/kavrel/lib/kavrel";
  const auto env = SearchEngine::_external_launch_env(
      {{"LD_LIBRARY_PATH", lib + ":/usr/lib"},
       {"QT_PLUGIN_PATH", lib + "/plugins"},
       {"PATH", "/usr/bin"},
       {"XDG_DATA_DIRS", lib + "/share"},
       {"XDG_DATA_DIRS_ORIG", "/usr/share:" + lib + "/x"},
       {"LONELY_ORIG", "kept"}},
      lib);
  const std::map<std::string, std::string> got(env.begin(), env.end());
  const std::map<std::string, std::string> expected = {
      {"LD_LIBRARY_PATH", "/usr/lib"}, {"PATH", "/usr/bin"}, {"XDG_DATA_DIRS", "/usr/share"}, {"LONELY_ORIG", "kept"}};
  EXPECT_EQ(got, expected);
  // Outside the self-contained form the environment passes unchanged.
  const std::vector<std::pair<std::string, std::string>> plain = {{"LD_LIBRARY_PATH", lib}};
  EXPECT_EQ(SearchEngine::_external_launch_env(plain, ""), plain);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = home_.root() / "docs";
    fs::create_directories(docs_);
    config_ = load_config();
    db_ = std::make_unique<FileDatabase>(config_);
    engine_ = std::make_unique<SearchEngine>(config_);
  }

  fs::path add(const std::string& name, json metadata, const std::string& content = "x") {
    const fs::path path = docs_ / name;
    std::ofstream(path) << content;
    db_->upsert_file(path, metadata, "hash-" + name);
    return path;
  }

  test::TempHome home_;
  fs::path docs_;
  Config config_;
  std::unique_ptr<FileDatabase> db_;
  std::unique_ptr<SearchEngine> engine_;
};

TEST_F(EngineTest, MergedSearchPutsFullTextFirstAndContactsAfterOnce) {
  add("invoice.txt", {{"summary", "Invoice for consulting"}, {"email_addresses", {"bob@acme.com"}}});
  add("letter.txt", {{"summary", "A letter"}, {"email_addresses", {"bob@acme.com"}}});
  add("other.txt", {{"summary", "Nothing relevant"}});

  auto results = engine_->search_all("invoice");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["search_source"], "fts");
  EXPECT_TRUE(results[0]["exists"].get<bool>());

  results = engine_->search_all("bob@acme");
  ASSERT_EQ(results.size(), 2u);
  for (const auto& record : results) {
    EXPECT_EQ(record["search_source"], "json_fields");
    EXPECT_TRUE(record["email_addresses"].is_string()) << "contact results keep their JSON text";
  }
  // Found by both steps: returned once, as a full-text result.
  add("acme.txt", {{"summary", "acme contract"}, {"email_addresses", {"ceo@acme.com"}}});
  results = engine_->search_all("acme");
  std::map<std::string, std::string> sources;
  for (const auto& r : results) sources[r["file_name"]] = r["search_source"];
  EXPECT_EQ(sources["acme.txt"], "fts");
  EXPECT_EQ(sources.size(), results.size());
}

TEST_F(EngineTest, HostileQueriesNeverFail) {
  add("a.txt", {{"summary", "alpha beta"}});
  for (const std::string& query : std::vector<std::string>{"\"", "(", ")", "a:b", "-", "+", "NEAR(a b)", "^x", "\"unbalanced", "\x01\x02",
                                  "\xff\xfe bad utf8", std::string(10000, 'q'), "%_%", "***"}) {
    EXPECT_NO_THROW(engine_->search_all(query)) << query;
    EXPECT_NO_THROW(engine_->search_filtered(query, "x")) << query;
  }
  EXPECT_TRUE(engine_->search_all("NOT").empty());
  EXPECT_EQ(engine_->search_all("*").size(), 1u);
  EXPECT_EQ(engine_->search_all("a*").size(), 1u);
}

TEST_F(EngineTest, MissingFilesAreMarked) {
  const auto path = add("gone.txt", {{"summary", "vanishing document"}});
  fs::remove(path);
  const auto results = engine_->search_all("vanishing");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]["exists"].get<bool>());
}

TEST_F(EngineTest, DeleteRemovesFileThenRowAndRefusesDirectories) {
  const auto kept = add("keep.txt", {{"summary", "kept"}});
  const auto doomed = add("-doomed 'quoted'.txt", {{"summary", "doomed"}});
  testing::internal::CaptureStdout();
  EXPECT_FALSE(engine_->delete_file(docs_.string()));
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
  std::ofstream(file) << "x";
  db_->upsert_file(file, {{"summary", "stuck"}}, "h");
  fs::permissions(locked_dir, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) GTEST_SKIP() << "root can remove files from a read-only directory";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(engine_->delete_file(file.string()));
  testing::internal::GetCapturedStdout();
  fs::permissions(locked_dir, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(db_->is_indexed(file));
}

TEST_F(EngineTest, DuplicateGroupsSummaryAndGroupDeletion) {
  for (const auto* name : {"a1.txt", "a2.txt", "a3.txt"}) {
    const fs::path path = docs_ / name;
    std::ofstream(path) << "same";
    db_->upsert_file(path, {{"summary", "dup"}, {"file_size_kb", 10}}, "same-hash");
  }
  const auto summary = engine_->get_duplicate_summary();
  EXPECT_EQ(summary["total_groups"], 1);
  EXPECT_EQ(summary["total_wasted_kb"], 20);
  EXPECT_EQ(summary["total_files"], 3);
  EXPECT_EQ(summary["wasted_readable"], "20.0 KB");

  testing::internal::CaptureStdout();
  const auto result = engine_->delete_duplicate_group(0);
  const auto invalid = engine_->delete_duplicate_group(5);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result["deleted_count"], 2);
  EXPECT_EQ(result["errors"], json::array());
  EXPECT_TRUE(fs::exists(result["kept_path"].get<std::string>()));
  EXPECT_EQ(invalid["errors"], json::array({"Invalid group index"}));
}

TEST_F(EngineTest, RecentFilesAreGroupedByDayWithLabels) {
  using namespace std::chrono;
  set_local_clock([] { return local_days{2024y / May / 3} + 12h; });
  const auto put = [&](const std::string& name, const std::string& stamp) {
    const auto path = add(name, {{"summary", name}, {"document_type", name == "c.txt" ? json() : json("Report")}});
    auto connection = db_->_get_connection();
    connection.execute("UPDATE indexed_files SET indexed_at = ? WHERE file_path = ?", stamp, path.string());
  };
  put("a.txt", "2024-05-03T23:59:58.999999");
  put("b.txt", "2024-05-02T08:00:00");
  put("c.txt", "2024-05-01T00:00:00");
  put("d.txt", "2024-04-30T23:59:59");

  const auto groups = engine_->get_recent_grouped(std::nullopt, "2024-05-01", "2024-05-03");
  set_local_clock({});
  std::vector<std::string> labels;
  for (const auto& [label, records] : groups.items()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Today", "Yesterday", "Wed May 01"}));
  const auto summary = SearchEngine::get_recent_summary(groups);
  EXPECT_EQ(summary["total_files"], 3);
  EXPECT_EQ(summary["total_days"], 3);
  EXPECT_EQ(summary["type_counts"], (json{{"Report", 2}, {"", 1}}));
}

}  // namespace
}  // namespace kavrel
