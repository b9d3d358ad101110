// The indexing pipeline end to end: a real folder tree, a real index file,
// the real extractor, and a tagger whose model answers from a script.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/core.h>

#include "service/orchestrator.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "support/stand_in_models.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kavrel {
namespace {

using ScriptedBackend = test::StandInBackend;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = home_.root() / "docs";
    fs::create_directories(docs_);
    write_file(home_.data_dir() / "models/text.gguf", "model");
    write_file(home_.data_dir() / "models/vision.gguf", "model");
    write_file(home_.data_dir() / "models/proj.gguf", "model");
  }

  // Writes config.json with the test's folder and limits, then builds the orchestrator.
  std::unique_ptr<FileIndexerOrchestrator> make(Config overrides = Config::object()) {
    Config config = get_default_config();
    config["watched_folders"] = {docs_.string()};
    config["file_extensions"] = {".txt", ".md", ".csv"};
    config["ignore_extensions"] = {".tmp"};
    config["max_file_size_mb"] = 1.0 / 1024.0;  // exactly 1024 bytes
    config["model_path"] = "models/text.gguf";
    config["vision_model_path"] = "models/vision.gguf";
    config["vision_projector_path"] = "models/proj.gguf";
    for (const auto& [key, value] : overrides.items()) config[key] = value;
    fs::create_directories(home_.config_dir());
    std::ofstream(home_.config_dir() / "config.json") << format_config_text(config);
    return std::make_unique<FileIndexerOrchestrator>(backend_);
  }

  test::TempHome home_;
  fs::path docs_;
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
};

TEST_F(OrchestratorTest, OnceRunIndexesEligibleFilesAndSecondRunSkipsThemAll) {
  write_file(docs_ / "a.txt", "Invoice number 42 from Acme for consulting work.");
  write_file(docs_ / "sub/b.md", "# Notes\nMeeting with Bob about the budget.");
  write_file(docs_ / "exact.txt", std::string(1024, 'x'));
  write_file(docs_ / "over.txt", std::string(1025, 'x'));
  write_file(docs_ / ".hidden.txt", "hidden");
  write_file(docs_ / ".secret/c.txt", "in a hidden folder");
  write_file(docs_ / "~lock.txt", "office lock file");
  write_file(docs_ / "scratch.tmp", "temporary");
  write_file(docs_ / "photo.bmp", "not in the list");

  auto orchestrator = make();
  orchestrator->run_once();
  EXPECT_EQ(orchestrator->stats().processed, 3);
  EXPECT_EQ(orchestrator->stats().tagged, 3);
  EXPECT_EQ(orchestrator->stats().failed, 0);

  std::set<std::string> expected = {(docs_ / "a.txt").string(), (docs_ / "sub/b.md").string(),
                                    (docs_ / "exact.txt").string()};
  EXPECT_EQ(orchestrator->db().get_all_file_paths(), expected);
  const auto record = orchestrator->db().get_file_by_path(docs_ / "sub/b.md");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["document_type"], "Financial");  // "invoice" is a narrow type of Financial
  EXPECT_EQ((*record)["parent_folder"], "sub");
  EXPECT_EQ((*record)["word_count"], 8);

  auto second = make();
  second->run_once();
  EXPECT_EQ(second->stats().processed, 0);
  EXPECT_EQ(second->stats().skipped, 3);

  // A changed file is indexed again, the others stay skipped.
  write_file(docs_ / "a.txt", "Invoice number 43 from Acme, corrected.");
  auto third = make();
  third->run_once();
  EXPECT_EQ(third->stats().processed, 1);
  EXPECT_EQ(third->stats().skipped, 2);

  // A run that only tags what an earlier one read counts what it tagged.
  write_file(docs_ / "late.txt", "Receipt for a bicycle repair.");
  ASSERT_TRUE(make()->_process_file_sync((docs_ / "late.txt").string()));
  auto fourth = make();
  fourth->run_once();
  EXPECT_EQ(fourth->stats().processed, 0);
  EXPECT_EQ(fourth->stats().tagged, 1);
}

// A file whose reading kills the worker gets a failure record with its hash
// and is not read again until it changes; the other files are indexed.
TEST_F(OrchestratorTest, UnreadableFileGetsAFailureRecordAndWaitsForAChange) {
  home_.set("KAVREL_EXTRACT_WORKER", FAKE_WORKER_PATH);
  write_file(docs_ / "crash.txt", "whatever kills the reader");
  write_file(docs_ / "fine.txt", "fine");
  auto first = make();
  first->run_once();
  EXPECT_EQ(first->stats().processed, 1);
  EXPECT_EQ(first->stats().failed, 1);
  const auto record = first->db().get_file_by_path(docs_ / "crash.txt");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["summary"], "Could not read this file: the reader crashed (Segmentation fault)");
  EXPECT_EQ((*record)["file_size_kb"], 1);

  auto second = make();
  second->run_once();
  EXPECT_EQ(second->stats().failed, 0);
  EXPECT_EQ(second->stats().skipped, 2);
  // Not read again for a text either: it still has none.
  const auto state = second->db().get_index_state(docs_ / "crash.txt");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->unreadable);
  EXPECT_FALSE(state->has_content);

  write_file(docs_ / "crash.txt", "changed, still fatal");
  auto third = make();
  third->run_once();
  EXPECT_EQ(third->stats().failed, 1);
  EXPECT_EQ(third->stats().skipped, 1);
}

// Without the worker program nothing is read in the service: each file gets
// the failure record that says why.
TEST_F(OrchestratorTest, MissingWorkerGivesEveryFileAFailureRecord) {
  home_.set("KAVREL_EXTRACT_WORKER", (home_.root() / "no-such-worker").string());
  write_file(docs_ / "a.txt", "a heron by the lake");
  auto orchestrator = make();
  EXPECT_TRUE(orchestrator->extraction_worker_missing());
  orchestrator->run_once();
  EXPECT_EQ(orchestrator->stats().failed, 1);
  EXPECT_TRUE(orchestrator->db().search_content("\"heron\"", 5).empty());
  EXPECT_EQ(orchestrator->db().get_file_by_path(docs_ / "a.txt")->value("summary", ""),
            "Could not read this file: the extraction worker is missing");
}

// A thread keeps swapping a document for a link to a secret file while the
// service indexes it again and again: the content index never holds the
// secret, and --reindex-file on the link refuses.
TEST_F(OrchestratorTest, LinkSwapRaceNeverIndexesTheTarget) {
  const fs::path secret = home_.root() / "secret.txt";
  write_file(secret, "zanzibarsecret key material");
  const fs::path file = docs_ / "doc.txt";
  const fs::path plain = home_.root() / "plain.txt";
  write_file(plain, "ordinary heron words");
  write_file(file, "ordinary heron words");
  auto orchestrator = make();
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path link = docs_ / "link.tmp";
    const fs::path copy = docs_ / "copy.tmp";
    while (!done) {
      std::error_code ec;
      fs::create_symlink(secret, link, ec);
      fs::rename(link, file, ec);
      fs::copy_file(plain, copy, fs::copy_options::overwrite_existing, ec);
      fs::rename(copy, file, ec);
    }
  });
  int indexed = 0;
  for (int round = 0; round < 5000 && indexed < 30; ++round) {
    indexed += orchestrator->_reindex_file_sync(file.string()) ? 1 : 0;
    ASSERT_TRUE(orchestrator->db().search_content("\"zanzibarsecret\"", 5).empty()) << "round " << round;
  }
  done = true;
  swapper.join();
  EXPECT_GT(indexed, 0) << "the race never let a regular file through";
  fs::remove(file);
  fs::create_symlink(secret, file);
  EXPECT_FALSE(orchestrator->_reindex_file_sync(file.string()));
  EXPECT_TRUE(orchestrator->db().search_content("\"zanzibarsecret\"", 5).empty());
}

// A worker whose picture does not match its sides is refused: the vision
// model never sees it, and the file is recorded with the reason.
TEST_F(OrchestratorTest, APictureCutShortByTheWorkerIsRefusedAndTheFileRecorded) {
  home_.set("KAVREL_EXTRACT_WORKER", FAKE_WORKER_PATH);
  write_file(docs_ / "shortraster.png", "whatever the worker makes of it");
  auto orchestrator = make({{"file_extensions", {".png"}}});
  orchestrator->run_once();
  EXPECT_EQ(backend_->log->images, 0);
  const auto record = orchestrator->db().get_file_by_path(docs_ / "shortraster.png");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["summary"],
            "Error processing image: the worker's answer was refused: a picture that is not 336 x 336 pixels");
  // The next file gets a fresh worker.
  write_file(docs_ / "fine.png", "x");
  orchestrator->run_once();
  EXPECT_TRUE(orchestrator->db().get_file_by_path(docs_ / "fine.png"));
}

// A file that was read and waits for the model, then changes into one that
// cannot be read: its failure record stands alone, with no earlier text to
// match and nothing left for the model to tag over it.
TEST_F(OrchestratorTest, AFileThatBecomesUnreadableLosesItsTextAndItsWait) {
  const fs::path file = docs_ / "crash.txt";
  write_file(file, "a heron by the lake");
  {
    auto first = make();
    ASSERT_TRUE(first->_process_file_sync(file.string()));
    ASSERT_EQ(first->db().search_content("\"heron\"", 5).size(), 1u);
    ASSERT_EQ(first->db().count_waiting_for_model(), 1);
  }
  home_.set("KAVREL_EXTRACT_WORKER", FAKE_WORKER_PATH);
  write_file(file, "a heron by the lake, and whatever kills the reader");
  auto second = make();
  second->run_once();
  EXPECT_EQ(second->stats().failed, 1);
  EXPECT_TRUE(second->db().search_content("\"heron\"", 5).empty());
  EXPECT_EQ(second->db().count_waiting_for_model(), 0);
  EXPECT_TRUE(backend_->log->files.empty());
  EXPECT_EQ(second->db().get_file_by_path(file)->value("summary", ""),
            "Could not read this file: the reader crashed (Segmentation fault)");
}

// The content index gets the whole text, the model the compact one: a CSV's
// rows past the model's cut are found all the same.
TEST_F(OrchestratorTest, TheIndexKeepsTheWholeTextWhileTheModelGetsTheCompactOne) {
  std::string csv = "name,colour\n";
  for (int i = 1; i <= 150; ++i) csv += fmt::format("item{},c{}\n", i, i);
  write_file(docs_ / "rows.csv", csv);
  auto orchestrator = make({{"max_file_size_mb", 1.0}});
  ASSERT_TRUE(orchestrator->_process_file_sync((docs_ / "rows.csv").string()));
  const auto state = orchestrator->db().get_index_state(docs_ / "rows.csv");
  ASSERT_TRUE(state);
  const auto pending = orchestrator->db().get_pending_tagging(state->id);
  ASSERT_TRUE(pending);
  EXPECT_NE(pending->model_text.find("item1"), std::string::npos);
  EXPECT_EQ(pending->model_text.find("item150"), std::string::npos);
  EXPECT_EQ(orchestrator->db().search_content("\"item150\"", 5).size(), 1u);
}

TEST_F(OrchestratorTest, MovedFileKeepsItsMetadataWithFreshAttributes) {
  write_file(docs_ / "old.txt", "Contract between Acme and Bob.");
  auto orchestrator = make();
  ASSERT_TRUE(orchestrator->_process_file_sync((docs_ / "old.txt").string()));
  ASSERT_EQ(orchestrator->tag_waiting_files_sync(), 1);
  const auto before = orchestrator->db().get_file_by_path(docs_ / "old.txt");
  ASSERT_TRUE(before);
  ASSERT_EQ((*before)["summary"], "A scripted summary");

  fs::create_directories(docs_ / "archive");
  fs::rename(docs_ / "old.txt", docs_ / "archive/new.txt");
  const size_t calls_before = backend_->log->files.size();
  orchestrator->_handle_rename_sync((docs_ / "old.txt").string(), (docs_ / "archive/new.txt").string());

  EXPECT_FALSE(orchestrator->db().is_indexed(docs_ / "old.txt"));
  const auto after = orchestrator->db().get_file_by_path(docs_ / "archive/new.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["id"], (*before)["id"]);
  EXPECT_EQ((*after)["summary"], (*before)["summary"]);
  EXPECT_EQ((*after)["parent_folder"], "archive");
  EXPECT_EQ((*after)["file_name"], "new.txt");
  EXPECT_EQ(backend_->log->files.size(), calls_before) << "a move is not tagged again";
}

// What sits at the destination cannot be hashed (here a directory, which
// root cannot read either): the row keeps its hash and gets the rest.
TEST_F(OrchestratorTest, AMovedFileThatCannotBeHashedKeepsItsHashAndGetsItsOtherAttributes) {
  write_file(docs_ / "old.txt", "Contract between Acme and Bob.");
  auto orchestrator = make();
  ASSERT_TRUE(orchestrator->_process_file_sync((docs_ / "old.txt").string()));
  const auto before = orchestrator->db().get_file_by_path(docs_ / "old.txt");
  ASSERT_TRUE(before);

  fs::remove(docs_ / "old.txt");
  fs::create_directories(docs_ / "archive/new.txt");
  orchestrator->_handle_rename_sync((docs_ / "old.txt").string(), (docs_ / "archive/new.txt").string());

  const auto after = orchestrator->db().get_file_by_path(docs_ / "archive/new.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["file_hash"], (*before)["file_hash"]);
  EXPECT_EQ((*after)["parent_folder"], "archive");
  EXPECT_EQ((*after)["word_count"], 0);
  EXPECT_NE((*after)["indexed_at"], (*before)["indexed_at"]);
}

TEST_F(OrchestratorTest, RenameOntoIndexedPathDropsThatRecordAndQueuesTheDestination) {
  write_file(docs_ / "a.txt", "first text");
  write_file(docs_ / "b.txt", "second text");
  auto orchestrator = make();
  ASSERT_TRUE(orchestrator->_process_file_sync((docs_ / "a.txt").string()));
  ASSERT_TRUE(orchestrator->_process_file_sync((docs_ / "b.txt").string()));
  const auto queued_before = orchestrator->get_queue_size();  // the two files' tagging
  orchestrator->_handle_rename_sync((docs_ / "a.txt").string(), (docs_ / "b.txt").string());
  EXPECT_TRUE(orchestrator->db().is_indexed(docs_ / "a.txt"));
  EXPECT_FALSE(orchestrator->db().is_indexed(docs_ / "b.txt"));
  EXPECT_EQ(orchestrator->get_queue_size(), queued_before + 1);
  EXPECT_FALSE(orchestrator->_enqueue_process_file((docs_ / "b.txt").string())) << "already queued";
}

TEST_F(OrchestratorTest, DeletedFileLosesItsRowAndCleanupRemovesVanishedOnes) {
  write_file(docs_ / "a.txt", "some text");
  write_file(docs_ / "b.txt", "more text");
  auto orchestrator = make();
  orchestrator->run_once();
  ASSERT_EQ(orchestrator->db().get_all_file_paths().size(), 2u);

  orchestrator->_handle_delete_sync((docs_ / "a.txt").string());
  EXPECT_FALSE(orchestrator->db().is_indexed(docs_ / "a.txt"));

  fs::remove(docs_ / "b.txt");
  std::vector<std::string> notes;
  orchestrator->set_notifier(
      [&](const std::string& t, const std::string& m) { notes.push_back(t + "|" + m); });
  EXPECT_EQ(orchestrator->cleanup_missing_files(), 1);
  EXPECT_EQ(notes, std::vector<std::string>{"File Indexer Cleanup|Removed 1 missing files"});
}

TEST_F(OrchestratorTest, ForcedReindexRewritesAndRemovesStaleRecords) {
  write_file(docs_ / "a.txt", "alpha text");
  write_file(docs_ / "b.txt", "beta text");
  auto orchestrator = make();
  orchestrator->run_once();
  fs::remove(docs_ / "b.txt");

  EXPECT_EQ(orchestrator->reindex_all_sync(false), 0);  // unchanged files are skipped
  EXPECT_FALSE(orchestrator->db().is_indexed(docs_ / "b.txt"));
  const auto hash_before = (*orchestrator->db().get_file_by_path(docs_ / "a.txt"))["file_hash"];
  EXPECT_EQ(orchestrator->reindex_all_sync(true), 1);
  EXPECT_EQ((*orchestrator->db().get_file_by_path(docs_ / "a.txt"))["file_hash"], hash_before);
}

TEST_F(OrchestratorTest, SingleFileReindexWorksOutsideTheWatchedFolders) {
  const fs::path outside = home_.root() / "elsewhere/server.log";
  write_file(outside, "error: disk full");
  auto orchestrator = make();
  EXPECT_TRUE(orchestrator->reindex_file_sync(outside.string()));
  EXPECT_TRUE(orchestrator->db().is_indexed(outside));
  EXPECT_FALSE(orchestrator->reindex_file_sync((home_.root() / "missing.txt").string()));
}

TEST_F(OrchestratorTest, DuplicateProcessTasksAreMergedWhileQueued) {
  auto orchestrator = make();
  int callbacks = 0;
  orchestrator->set_queue_callback([&] { ++callbacks; });
  EXPECT_TRUE(orchestrator->_enqueue_process_file("/x/a.txt"));
  EXPECT_FALSE(orchestrator->_enqueue_process_file("/x/a.txt"));
  orchestrator->_enqueue_delete("/x/a.txt");
  orchestrator->_enqueue_delete("/x/a.txt");
  EXPECT_EQ(orchestrator->get_queue_size(), 3);
  EXPECT_EQ(callbacks, 1);  // only an accepted PROCESS_FILE calls back
  // Watcher callbacks do nothing while the orchestrator is not running.
  orchestrator->_watcher_callback("/x/b.txt");
  EXPECT_EQ(orchestrator->get_queue_size(), 3);
}

TEST_F(OrchestratorTest, PausedWorkerHoldsTasksAndRunsThemInArrivalOrderAfterResume) {
  std::vector<std::string> names;
  for (int i = 0; i < 13; ++i) {
    names.push_back(fmt::format("f{:02}.txt", 12 - i));  // arrival order differs from name order
    write_file(docs_ / names.back(), fmt::format("document number {}", i));
  }
  auto orchestrator = make(Config{{"watched_folders", {(home_.root() / "empty").string()}}});
  fs::create_directories(home_.root() / "empty");
  orchestrator->pause();
  EXPECT_TRUE(orchestrator->is_paused());
  orchestrator->start();
  for (int i = 0; i < 10; ++i) orchestrator->_enqueue_process_file((docs_ / names[i]).string());
  std::this_thread::sleep_for(700ms);
  for (int i = 10; i < 13; ++i) orchestrator->_enqueue_process_file((docs_ / names[i]).string());
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(orchestrator->get_queue_size(), 13);
  EXPECT_TRUE(backend_->log->files.empty());

  orchestrator->resume();
  for (int i = 0; i < 100 && orchestrator->get_queue_size() > 0; ++i) std::this_thread::sleep_for(100ms);
  orchestrator->stop();
  std::lock_guard lock(backend_->log->mutex);
  EXPECT_EQ(backend_->log->files, names);
}

TEST_F(OrchestratorTest, BurstOfWritesWhileRunningGivesOneTask) {
  auto orchestrator = make();
  orchestrator->start();
  const fs::path file = docs_ / "growing.txt";
  for (int i = 0; i < 4; ++i) {
    std::ofstream(file, std::ios::app) << "line " << i << "\n";
    std::this_thread::sleep_for(300ms);
  }
  for (int i = 0; i < 60 && !orchestrator->db().is_indexed(file); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  orchestrator->stop();
  EXPECT_TRUE(orchestrator->db().is_indexed(file));
  EXPECT_EQ(orchestrator->stats().processed, 1);
  EXPECT_FALSE(orchestrator->is_running());
}

// Extraction before tagging: with a first run over many files, every file is
// in the index with its text before the model is asked about the first one,
// and the model is loaded once for the whole run of tagging.
TEST_F(OrchestratorTest, EveryFileIsSearchableBeforeTheModelTagsTheFirst) {
  for (int i = 0; i < 6; ++i)
    write_file(docs_ / fmt::format("doc{}.txt", i), fmt::format("kestrel number {}", i));
  auto orchestrator = make();
  orchestrator->tagger().unload_models();
  const int loads_before = backend_->log->text_loads;
  std::vector<std::int64_t> searchable_at_call;
  backend_->log->on_call = [&] {
    searchable_at_call.push_back(
        static_cast<std::int64_t>(orchestrator->db().search_content("\"kestrel\"", 50).size()));
  };
  orchestrator->run_once();
  EXPECT_EQ(searchable_at_call, std::vector<std::int64_t>(6, 6));
  EXPECT_EQ(backend_->log->text_loads - loads_before, 1);
  EXPECT_EQ(orchestrator->db().count_waiting_for_model(), 0);
  for (const auto& record : orchestrator->db().search_content("\"kestrel\"", 50)) {
    EXPECT_EQ(record["summary"], "A scripted summary");
    EXPECT_FALSE(record.contains("waiting_for_model"));
  }
}

TEST_F(OrchestratorTest, WaitingFilesAreTaggedAfterARestartWithoutBeingExtractedAgain) {
  write_file(docs_ / "a.txt", "first waiting file");
  write_file(docs_ / "b.txt", "second waiting file");
  {
    // Extraction only: this run ends before its worker ever ran.
    auto first = make();
    ASSERT_TRUE(first->_process_file_sync((docs_ / "a.txt").string()));
    ASSERT_TRUE(first->_process_file_sync((docs_ / "b.txt").string()));
    EXPECT_EQ(first->db().count_waiting_for_model(), 2);
    EXPECT_EQ(first->db().get_file_by_path(docs_ / "a.txt")->value("summary", "?"), "");
  }
  EXPECT_TRUE(backend_->log->files.empty());

  auto second = make();
  second->run_once();
  EXPECT_EQ(second->stats().processed, 0) << "nothing extracted again";
  EXPECT_EQ(second->stats().skipped, 2);
  EXPECT_EQ(backend_->log->files, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(second->db().count_waiting_for_model(), 0);
  EXPECT_EQ(second->db().get_file_by_path(docs_ / "b.txt")->value("summary", ""), "A scripted summary");
}

// An index from before texts were kept has tagged rows without text: the next
// run stores their texts and leaves the model alone.
TEST_F(OrchestratorTest, RowsWithoutTextGetItWithoutBeingTaggedAgain) {
  write_file(docs_ / "old.txt", "an albatross over the sea");
  auto orchestrator = make();
  orchestrator->run_once();
  {
    auto conn = orchestrator->db()._get_connection();
    conn.execute("DELETE FROM content_fts");
  }
  ASSERT_TRUE(orchestrator->db().search_content("\"albatross\"", 5).empty());
  const auto calls = backend_->log->files.size();

  auto again = make();
  again->run_once();
  EXPECT_EQ(backend_->log->files.size(), calls);
  EXPECT_EQ(again->db().search_content("\"albatross\"", 5).size(), 1u);
  EXPECT_EQ(again->db().get_file_by_path(docs_ / "old.txt")->value("summary", ""), "A scripted summary");
}

TEST_F(OrchestratorTest, AFileMovedWhileWaitingIsTaggedAtItsNewPathAndADeletedOneNotAtAll) {
  write_file(docs_ / "moving.txt", "a puffin on the cliff");
  write_file(docs_ / "doomed.txt", "a gannet diving");
  auto orchestrator = make();
  ASSERT_TRUE(orchestrator->_process_file_sync((docs_ / "moving.txt").string()));
  ASSERT_TRUE(orchestrator->_process_file_sync((docs_ / "doomed.txt").string()));

  fs::rename(docs_ / "moving.txt", docs_ / "moved.txt");
  orchestrator->_handle_rename_sync((docs_ / "moving.txt").string(), (docs_ / "moved.txt").string());
  fs::remove(docs_ / "doomed.txt");
  orchestrator->_handle_delete_sync((docs_ / "doomed.txt").string());
  EXPECT_TRUE(orchestrator->db().search_content("\"gannet\"", 5).empty());

  EXPECT_EQ(orchestrator->tag_waiting_files_sync(), 1);
  EXPECT_EQ(backend_->log->files, std::vector<std::string>{"moved.txt"});
  const auto records = orchestrator->db().search_content("\"puffin\"", 5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["file_path"], (docs_ / "moved.txt").string());
  EXPECT_EQ(records[0]["summary"], "A scripted summary");
}

TEST_F(OrchestratorTest, TaggingWaitsBehindEveryOtherTaskAndAUsersReindexGoesFirst) {
  auto orchestrator = make();
  orchestrator->_enqueue_tag_file(1);
  orchestrator->_enqueue_tag_file(2);
  EXPECT_FALSE(orchestrator->_enqueue_tag_file(2));
  orchestrator->_enqueue_delete("/x/a.txt");
  orchestrator->_enqueue_tag_file(3, true);
  TaskQueue queue;
  queue.put({TaskType::TAG_FILE, {}, {}, false, 1});
  queue.put({TaskType::DELETE_FILE, "/x/a.txt", {}, false, 0});
  queue.put({TaskType::TAG_FILE, {}, {}, false, 3}, true);
  queue.put({TaskType::PROCESS_FILE, "/x/b.txt", {}, false, 0});
  std::vector<std::string> order;
  while (auto task = queue.get(10ms))
    order.push_back(task->type == TaskType::TAG_FILE ? fmt::format("tag {}", task->file_id) : task->path);
  EXPECT_EQ(order, (std::vector<std::string>{"/x/a.txt", "/x/b.txt", "tag 3", "tag 1"}));
  EXPECT_EQ(orchestrator->get_queue_size(), 4);
}

// The worker waits for tasks in get(); told to stop, or allowed to tag again
// once the scan ends, it must not sit out the rest of its wait.
TEST(TaskQueueTest, WakeEndsAWaitAtOnceWithOrWithoutATask) {
  TaskQueue queue;
  const auto waited = [&](bool include_tagging, auto&& meanwhile) {
    std::optional<Task> got;
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] { got = queue.get(60s, include_tagging); });
    std::this_thread::sleep_for(50ms);
    meanwhile();
    queue.wake();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    return got;
  };
  EXPECT_FALSE(waited(true, [] {}));
  // A tagging task put while tagging was held back is still there for the next get.
  EXPECT_FALSE(waited(false, [&] { queue.put({TaskType::TAG_FILE, {}, {}, false, 7}); }));
  const auto task = queue.get(0ms, true);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->file_id, 7);
}

}  // namespace
}  // namespace kavrel
