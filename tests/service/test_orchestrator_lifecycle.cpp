// The worker's life: stop cancels the running task and waits for it, a
// single-file reindex replaces the record in place, links are never followed,
// and idle models are unloaded and reloaded. Real files and a real index; a
// scripted model that can be made to wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "service/orchestrator.h"
#include "service/watcher.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kavrel {
namespace {

class LifecycleBackend : public ModelBackend {
 public:
  struct Log {
    std::atomic<int> text_loads{0};
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};        // the model waits until its call is cancelled
    std::atomic<bool> inside{false};      // a held call has begun
    std::atomic<bool> saw_cancel{false};  // a held call ended through its stop token
    std::function<void()> during_call;    // runs inside each call
  };

  std::unique_ptr<TextModel> load_text_model(const TextModelSettings&) override {
    struct Model : TextModel {
      std::shared_ptr<Log> log;
      std::string complete(const std::string&, const CompletionSettings& settings) override {
        ++log->calls;
        if (log->during_call) log->during_call();
        if (log->hold) {
          log->inside = true;
          // Far longer than any stop may take; only the stop token ends it early.
          for (int i = 0; i < 600 && !settings.cancel.stop_requested(); ++i)
            std::this_thread::sleep_for(100ms);
          log->saw_cancel = settings.cancel.stop_requested();
          throw ModelError("generation cancelled");
        }
        return R"({"summary": "Scripted", "document_type": "invoice", "tags": ["t"]})";
      }
    };
    ++log->text_loads;
    auto model = std::make_unique<Model>();
    model->log = log;
    return model;
  }
  std::unique_ptr<VisionModel> load_vision_model(const VisionModelSettings&) override {
    throw ModelError("no vision model in these tests");
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();
};

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = home_.root() / "docs";
    fs::create_directories(docs_);
    for (const char* name : {"text.gguf", "vision.gguf", "proj.gguf"})
      write_file(home_.data_dir() / "models" / name, "model");
  }
  std::unique_ptr<FileIndexerOrchestrator> make(int idle_unload_minutes = 5) {
    Config config = get_default_config();
    config["watched_folders"] = {docs_.string()};
    config["file_extensions"] = {".txt"};
    config["model_path"] = "models/text.gguf";
    config["vision_model_path"] = "models/vision.gguf";
    config["vision_projector_path"] = "models/proj.gguf";
    config["idle_unload_minutes"] = idle_unload_minutes;
    fs::create_directories(home_.config_dir());
    std::ofstream(home_.config_dir() / "config.json") << format_config_text(config);
    return std::make_unique<FileIndexerOrchestrator>(backend_);
  }

  test::TempHome home_;
  fs::path docs_;
  std::shared_ptr<LifecycleBackend> backend_ = std::make_shared<LifecycleBackend>();
};

// A model call that would run for a minute ends at stop, stop waits for the
// worker instead of leaving it running, and the given-up answer is not stored.
TEST_F(LifecycleTest, StopCancelsTheRunningModelCallAndWaitsForTheWorker) {
  backend_->log->hold = true;
  auto orchestrator = make();
  write_file(docs_ / "long.txt", "A report that the model takes its time over.");
  test::LogCapture log;
  orchestrator->start();  // its scan queues the file
  ASSERT_TRUE(eventually([&] { return backend_->log->inside.load(); }));

  orchestrator->stop();
  EXPECT_TRUE(backend_->log->saw_cancel) << "the model call was asked to stop";
  EXPECT_EQ(orchestrator->get_queue_size(), 0) << "the worker has finished its task";
  // The file was read before the model was asked: its row holds the text and
  // it still waits for the model, with no fallback record in its place.
  ASSERT_TRUE(orchestrator->db().is_indexed((docs_ / "long.txt").string()));
  EXPECT_EQ(orchestrator->db().count_waiting_for_model(), 1) << "still waiting for the next start";
  EXPECT_EQ(orchestrator->stats().failed, 0);
  EXPECT_TRUE(log.contains("Tagging of " + (docs_ / "long.txt").string() + " cancelled"));
  orchestrator.reset();  // nothing of the worker is left to use it
}

TEST_F(LifecycleTest, SingleFileReindexKeepsTheRecordUntilTheNewOneReplacesIt) {
  const fs::path file = docs_ / "a.txt";
  write_file(file, "Invoice 42 from Acme.");
  auto orchestrator = make();
  orchestrator->run_once();
  const auto before = orchestrator->db().get_file_by_path(file.string());
  ASSERT_TRUE(before.has_value());

  FileDatabase reader;
  std::atomic<bool> present_during_call{false};
  backend_->log->during_call = [&] { present_during_call = reader.is_indexed(file.string()); };
  EXPECT_TRUE(orchestrator->reindex_file_sync(file.string()));
  EXPECT_TRUE(present_during_call) << "the old record stays while the model works";
  const auto after = orchestrator->db().get_file_by_path(file.string());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["id"], (*before)["id"]) << "the row is updated in place";
  EXPECT_NE((*after)["indexed_at"], (*before)["indexed_at"]);
}

TEST_F(LifecycleTest, FilesReachedThroughLinksAreNeitherIndexedNorWatchedAndCountAsSkipped) {
  const fs::path outside = home_.root() / "outside" / "secret.txt";
  write_file(outside, "Private notes outside the watched folder.");
  write_file(docs_ / "real.txt", "A real document in the folder.");
  fs::create_symlink(outside, docs_ / "link.txt");
  fs::create_symlink(home_.root() / "nowhere.txt", docs_ / "dangling.txt");

  auto orchestrator = make();
  orchestrator->run_once();
  EXPECT_TRUE(orchestrator->db().is_indexed((docs_ / "real.txt").string()));
  EXPECT_FALSE(orchestrator->db().is_indexed((docs_ / "link.txt").string()));
  EXPECT_FALSE(orchestrator->db().is_indexed(outside.string()));
  EXPECT_EQ(orchestrator->stats().processed, 1);
  EXPECT_EQ(orchestrator->stats().skipped, 2);
  EXPECT_EQ(backend_->log->calls, 1);

  // The full reindex walks the same way.
  EXPECT_EQ(orchestrator->reindex_all_sync(true), 1);
  EXPECT_EQ(orchestrator->stats().skipped, 2);

  // The watcher's filter: a link is no file of the folder, the file itself is.
  DebouncedEventHandler::Settings settings;
  settings.valid_extensions = {".txt"};
  settings.watched_roots = {docs_};
  DebouncedEventHandler handler([](const std::string&) {}, {}, {}, settings);
  EXPECT_FALSE(handler.should_process_file(docs_ / "link.txt"));
  EXPECT_TRUE(handler.should_process_file(docs_ / "real.txt"));
  handler.close();
}

TEST_F(LifecycleTest, IdleModelsAreUnloadedAlsoWhilePausedAndReloadedByTheNextTask) {
  write_file(docs_ / "a.txt", "Invoice 42 from Acme.");
  auto orchestrator = make();
  orchestrator->_set_idle_unload_limit(300ms);
  ASSERT_TRUE(orchestrator->tagger().is_loaded());
  test::LogCapture log;
  orchestrator->pause();
  orchestrator->start();  // the file stays queued behind the closed gate
  EXPECT_TRUE(eventually([&] { return !orchestrator->tagger().is_loaded(); })) << "unloaded while paused";
  EXPECT_TRUE(log.contains("No indexing activity for 0 min, unloading models to free memory"));
  const int loads = backend_->log->text_loads;
  orchestrator->resume();
  EXPECT_TRUE(eventually([&] { return backend_->log->text_loads > loads; }))
      << "the queued task reloads first";
  EXPECT_TRUE(eventually([&] { return orchestrator->db().is_indexed((docs_ / "a.txt").string()); }));
  orchestrator->stop();
}

TEST_F(LifecycleTest, ZeroIdleLimitNeverUnloads) {
  auto orchestrator = make(0);
  orchestrator->start();
  // Several idle checks of the worker (one each half second).
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(orchestrator->tagger().is_loaded());
  orchestrator->stop();
}

}  // namespace
}  // namespace kavrel
