// The index survives the service being killed at any moment: kavrelcli runs
// once through 2,000 small files and is killed with SIGKILL part-way, round
// after round. After each kill the database passes SQLite's and FTS5's own
// checks, every row committed before the kill is there with its text and
// matches its file, a tagged row stays unchanged, and the next run goes on
// from there without reading again what was read nor tagging again what was
// tagged; the last run completes the rest and leaves no temporary file.
// Where the tiny real model is at hand, the same holds for runs killed
// while they tag.

#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "service/channel_support.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFiles = 2000;
constexpr int kRounds = 20;

struct StoredRow {
  std::int64_t id;
  std::string indexed_at;
  std::string file_hash;
  std::string summary;
  bool waiting;  // read, not yet tagged
};

class KillRecoveryTest : public ::testing::Test {
 protected:
  KillRecoveryTest() {
    home_.set("TMPDIR", home_.root() / "tmp");
    fs::create_directories(home_.root() / "tmp");
    test::write_service_config(home_.config_dir(), home_.data_dir(), docs_, test::free_port());
  }

  void write_notes(int count) {
    for (int i = 0; i < count; ++i)
      test::write_text(
          docs_ / ("d" + std::to_string(i % 20)) / ("note" + std::to_string(i) + ".txt"),
          "Note " + std::to_string(i) + " about the garden, invoice " + std::to_string(i * 7) + ".\n");
  }

  // Kills a once-through run round after round: every fourth at any moment
  // before it has done its share of the files, the others once `progress` ("[SEARCHABLE]" or "[INDEXED]") has been
  // logged a few more times. After each kill nothing committed is lost, a
  // tagged row is untouched, and nothing logged as done is done again.
  // Returns the rows the last killed run left.
  std::map<std::string, StoredRow> kill_rounds(int rounds, int files, const std::string& progress) {
    std::mt19937 random(std::random_device{}());
    std::map<std::string, StoredRow> committed;
    int kills_while_writing = 0;
    for (int round = 0; round < rounds; ++round) {
      auto child = start("round" + std::to_string(round));
      if (round % 4 == 0) {
        // Any moment, start-up and the scan included, though before the run
        // has done more than its share: a fast machine tags a few hundred
        // tiny notes in 400 ms, and the last run must find some left.
        const auto moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 400);
        const std::size_t share = files / rounds;
        while (std::chrono::steady_clock::now() < moment && count_of(child->err(), "[" + progress + "]") < share &&
               !child->exited())
          std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 2000));
      } else {
        // Part-way through the writes: after some more files than last time.
        const std::size_t more = 1 + random() % (files / (2 * rounds));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (count_of(child->err(), "[" + progress + "]") < more && !child->exited() &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 2000));
        ++kills_while_writing;
      }
      ::kill(child->pid(), SIGKILL);
      child->wait(10s);
      const std::string log = child->err();

      const auto rows = check_database();
      for (const auto& [path, row] : committed) {
        const auto it = rows.find(path);
        EXPECT_NE(it, rows.end()) << "lost after round " << round << ": " << path;
        if (it == rows.end()) continue;
        EXPECT_EQ(it->second.id, row.id) << path;
        // A tagged row is not written again; a waiting one only by its tagging.
        if (!row.waiting) {
          EXPECT_FALSE(it->second.waiting) << path;
          EXPECT_EQ(it->second.indexed_at, row.indexed_at) << path;
          EXPECT_EQ(it->second.summary, row.summary) << path;
        }
      }
      std::set<std::string> names, tagged, read_before, tagged_before;
      for (const auto& [path, row] : rows) {
        names.insert(fs::path(path).filename().string());
        if (!row.waiting) tagged.insert(fs::path(path).filename().string());
      }
      for (const auto& [path, row] : committed) {
        read_before.insert(fs::path(path).filename().string());
        if (!row.waiting) tagged_before.insert(fs::path(path).filename().string());
      }
      for (const auto& name : logged_as(log, "SEARCHABLE")) {
        EXPECT_TRUE(names.count(name)) << "logged as read but lost: " << name;
        EXPECT_FALSE(read_before.count(name)) << "read again: " << name;
      }
      for (const auto& name : logged_as(log, "INDEXED")) {
        EXPECT_TRUE(tagged.count(name)) << "logged as tagged but lost: " << name;
        EXPECT_FALSE(tagged_before.count(name)) << "tagged again: " << name;
      }
      committed = rows;
    }
    EXPECT_GT(kills_while_writing, 0);
    return committed;
  }

  fs::path db_path() const { return home_.data_dir() / "file_index.db"; }

  std::unique_ptr<test::ChildProgram> start(const std::string& name) {
    return std::make_unique<test::ChildProgram>(
        KAVRELCLI_PATH, std::vector<std::string>{"--no-tray", "--once"}, home_.root(), name);
  }

  // Checks the file as a fresh process would find it, and returns its rows.
  std::map<std::string, StoredRow> check_database() {
    std::map<std::string, StoredRow> rows;
    if (!fs::exists(db_path())) return rows;
    sqlite::Connection conn(db_path());
    EXPECT_EQ(conn.query_value<std::string>("PRAGMA integrity_check"), "ok");
    for (const char* table : {"files_fts", "contact_fts", "content_fts"}) {
      if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE name = ?", table)) continue;
      EXPECT_NO_THROW(
          conn.exec(std::string("INSERT INTO ") + table + "(" + table + ") VALUES ('integrity-check')"))
          << table;
    }
    // A kill during the very first open may leave an empty file, or the
    // content tables to the next open.
    if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE name = 'indexed_files'")) return rows;
    const bool content_tables =
        conn.query_one("SELECT 1 FROM sqlite_master WHERE name = 'pending_tagging'").has_value();
    const std::string select =
        content_tables
            ? "SELECT id, file_path, file_name, indexed_at, file_hash, summary, "
              "EXISTS (SELECT 1 FROM content_fts c WHERE c.rowid = f.id) AS has_text, "
              "EXISTS (SELECT 1 FROM pending_tagging p WHERE p.file_id = f.id) AS waiting FROM indexed_files "
              "f"
            : "SELECT id, file_path, file_name, indexed_at, file_hash, summary, 0 AS has_text, 0 AS waiting "
              "FROM indexed_files";
    for (const auto& row : conn.query(select)) {
      const std::string path = row.get<std::string>("file_path");
      EXPECT_EQ(row.get<std::string>("file_name"), fs::path(path).filename().string());
      EXPECT_EQ(row.get<std::string>("file_hash"), FileDatabase::_compute_file_hash(path)) << path;
      // The row and its text are written in one transaction.
      EXPECT_EQ(row.get<std::int64_t>("has_text"), 1) << path;
      rows[path] = {row.get<std::int64_t>("id"), row.get<std::string>("indexed_at"),
                    row.get<std::string>("file_hash"), row.get_or<std::string>("summary", ""),
                    row.get<std::int64_t>("waiting") != 0};
    }
    // The tallies agree with the rows they count.
    if (conn.query_one("SELECT 1 FROM sqlite_master WHERE name = 'index_tallies'")) {
      EXPECT_EQ(
          conn.query_value<std::int64_t>("SELECT n FROM index_tallies WHERE kind = 'files'").value_or(0),
          static_cast<std::int64_t>(rows.size()));
    }
    return rows;
  }

  // File names the service logged with `tag` ("SEARCHABLE" once read, "INDEXED"
  // once tagged): each was committed before the line was written.
  static std::set<std::string> logged_as(const std::string& log, const std::string& tag) {
    std::set<std::string> names;
    const std::regex line("\\[" + tag + "\\] (\\S+) ");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
      names.insert((*it)[1]);
    return names;
  }

  static std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::vector<fs::path> temporary_files() const {
    std::vector<fs::path> found;
    for (const auto& dir : {home_.root() / "tmp", home_.data_dir(), home_.config_dir(), docs_}) {
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        const bool expected =
            dir == home_.data_dir()
                ? (name == "file_index.db" || name == "command.token" || name.ends_with(".gguf") ||
                   entry.path().parent_path().filename() == "models")
            : dir == home_.config_dir() ? name == "config.json"
                                        : dir == docs_ && name.ends_with(".txt") && name.starts_with("note");
        if (!expected) found.push_back(entry.path());
      }
    }
    return found;
  }

  test::TempHome home_;
  fs::path docs_ = home_.root() / "docs";
};

TEST_F(KillRecoveryTest, KilledRunsLoseNothingCommittedAndTheNextRunCompletes) {
  write_notes(kFiles);
  const auto committed = kill_rounds(kRounds, kFiles, "SEARCHABLE");
  ASSERT_LT(committed.size(), static_cast<std::size_t>(kFiles))
      << "too few files left to show the rest being done";

  auto last = start("last");
  ASSERT_EQ(last->wait(300s), 0) << last->err();
  const auto rows = check_database();
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kFiles));
  std::size_t tagged_before = 0;
  for (const auto& [path, row] : committed) {
    ASSERT_TRUE(rows.count(path));
    if (row.waiting) continue;
    ++tagged_before;
    EXPECT_EQ(rows.at(path).indexed_at, row.indexed_at) << "tagged again: " << path;
  }
  // The models here cannot be loaded: every file is read and waits for its model,
  // none gets a placeholder record.
  for (const auto& [path, row] : rows) EXPECT_TRUE(row.waiting) << path;
  // "Files indexed" counts the files read in this run.
  EXPECT_NE(last->err().find("Files indexed: " + std::to_string(kFiles - committed.size())),
            std::string::npos)
      << last->err().substr(0, 2000);
  EXPECT_EQ(count_of(last->err(), "[SEARCHABLE]"), kFiles - committed.size());
  EXPECT_EQ(tagged_before, 0u);
  EXPECT_EQ(count_of(last->err(), "[INDEXED]"), 0u);
  EXPECT_TRUE(temporary_files().empty()) << temporary_files().front();
}

#ifdef KAVREL_TEST_MODEL
// The same with a real (tiny) text model, killed while it tags: a record
// written by the tagging survives unchanged, a file whose tagging was cut
// off still waits, and the last run tags exactly the files left waiting.
TEST_F(KillRecoveryTest, KilledWhileTaggingKeepsEachRecordWholeAndTagsTheRestOnce) {
  constexpr int kTaggedFiles = 240;
  constexpr int kTaggingRounds = 8;
  Config config = load_config();  // the temporary home's
  config["context_size"] = 2048;
  config["max_tokens"] = 24;  // the tiny model's answers only need to be records, not good ones
  test::write_text(home_.config_dir() / "config.json", format_config_text(config));
  fs::copy_file(KAVREL_TEST_MODEL, home_.data_dir() / "models" / "text.gguf",
                fs::copy_options::overwrite_existing);
  write_notes(kTaggedFiles);

  const auto committed = kill_rounds(kTaggingRounds, kTaggedFiles, "INDEXED");
  std::size_t waiting_before = 0;
  for (const auto& [path, row] : committed) waiting_before += row.waiting ? 1 : 0;
  EXPECT_GT(committed.size() - waiting_before, 0u) << "no kill came after a file was tagged";
  ASSERT_GT(waiting_before + (kTaggedFiles - committed.size()), 0u)
      << "too few files left to show the rest being tagged";

  auto last = start("last");
  ASSERT_EQ(last->wait(600s), 0) << last->err();
  const auto rows = check_database();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kTaggedFiles));
  for (const auto& [path, row] : rows) EXPECT_FALSE(row.waiting) << "still waiting: " << path;
  for (const auto& [path, row] : committed) {
    if (row.waiting) continue;
    EXPECT_EQ(rows.at(path).indexed_at, row.indexed_at) << "tagged again: " << path;
    EXPECT_EQ(rows.at(path).summary, row.summary) << path;
  }
  EXPECT_EQ(count_of(last->err(), "[INDEXED]"), waiting_before + (kTaggedFiles - committed.size()));
  EXPECT_TRUE(temporary_files().empty()) << temporary_files().front();
}
#endif

}  // namespace
}  // namespace kavrel
