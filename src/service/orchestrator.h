#pragma once
// FileIndexerOrchestrator: the service's coordinator. Every piece of indexing
// work goes through one FIFO task queue drained by a single worker thread, so
// files are extracted, tagged and written one at a time and the models are
// only ever used by that thread.
//
// Threads that enter here: the main thread (construction, start, stop,
// run_once, direct maintenance work), the worker, the scan thread, the
// watcher's debounce thread (the three watcher callbacks), the command
// channel's thread (enqueue, pause, resume, cleanup, statistics) and the
// tray's threads (pause, resume, queue size, counters). The pending-set and
// active-count locks are never held together, and no lock is held while a
// task or the queue callback runs.
//
// Errors: construction failures reach the caller. A failure inside a task is
// caught at the task boundary, logged and counted; it never stops the worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/event.h"
#include "extract/extraction_worker.h"
#include "models/model_downloads.h"
#include "service/command_server.h"
#include "service/task_queue.h"
#include "service/watcher.h"
#include "store/config_loader.h"
#include "store/content_index.h"
#include "store/database.h"
#include "store/model_status.h"
#include "tagger/llama_backend.h"
#include "tagger/tagger.h"

namespace kavrel {

// Why every file fails when `kavrel-extract` is not installed beside the service.
inline constexpr std::string_view WORKER_MISSING_REASON = "the extraction worker is missing";

// Where the models come from and how often a failure is tried again; tests
// serve the files from 127.0.0.1 and shorten the pauses.
struct ModelSupply {
  std::vector<ModelEntry> registry = model_registry();
  RetrySchedule retry;
};

class FileIndexerOrchestrator {
 public:
  struct Stats {
    std::atomic<std::int64_t> processed{0};
    std::atomic<std::int64_t> skipped{0};
    std::atomic<std::int64_t> failed{0};
    std::atomic<std::int64_t> tagged{0};  // files the model described; "processed" counts texts read
    void reset() { processed = skipped = failed = tagged = 0; }
  };
  using Notifier = std::function<void(const std::string& title, const std::string& message)>;

  // Loads the configuration, builds the index store and the tagger (which
  // loads the models) with llama.cpp.
  FileIndexerOrchestrator();
  // The same with another model backend (tests script the model's answers).
  // A model file that is not there is no obstacle: the files that need it
  // wait for it (see start_model_downloads).
  explicit FileIndexerOrchestrator(std::shared_ptr<ModelBackend> backend, ModelSupply supply = {});
  ~FileIndexerOrchestrator();
  FileIndexerOrchestrator(const FileIndexerOrchestrator&) = delete;
  FileIndexerOrchestrator& operator=(const FileIndexerOrchestrator&) = delete;

  // ---- Running ----
  void start();
  void stop();
  void run_once();
  bool is_running() const { return is_running_.load(); }
  // Whether a watcher exists and is watching (readable from any thread).
  bool watcher_active() const { return watcher_active_.load(); }

  // Fetches the missing model files in the background (unless the
  // configuration's download_models is false); the files waiting for a model
  // are tagged once it has arrived and loads. With `progress_bar` the
  // transfer draws its bar on the console.
  void start_model_downloads(bool progress_bar);
  // The models' state as every display shows it (store/model_status.h).
  ModelStatus model_status() const;
  // Files that wait for a model that is not there yet, by model.
  std::int64_t parked_count(ModelKind kind) const;

  void pause();
  void resume();
  bool is_paused() const { return !pause_gate_.is_set(); }

  // Queued tasks plus the one the worker is running.
  std::int64_t get_queue_size() const;
  // Called with no arguments whenever the queue's state may have changed.
  void set_queue_callback(std::function<void()> callback);
  // Installed by the tray: shows a desktop notification.
  void set_notifier(Notifier notifier);

  // ---- The command channel (127.0.0.1, token-guarded) ----
  void start_command_server();
  void stop_command_server();
  // Why the channel could not open at its last start, absent when it did.
  std::optional<std::string> command_channel_error() const;

  // ---- Queueing ----
  bool _enqueue_process_file(const std::string& path);
  void _enqueue_rename(const std::string& source, const std::string& destination);
  void _enqueue_delete(const std::string& path);
  void _enqueue_reindex_all(bool force = false);
  void _enqueue_reindex_file(const std::string& path);
  // Queues TAG_FILE unless that row is already queued for tagging.
  bool _enqueue_tag_file(std::int64_t file_id, bool first_in_lane = false);
  // Queues a TAG_FILE for every file the index says waits for the model
  // (work left by an earlier run); returns how many were queued.
  std::int64_t queue_waiting_files();

  void _watcher_callback(const std::string& path);
  void _watcher_renamed(const std::string& source, const std::string& destination);
  void _watcher_deleted(const std::string& path);

  // ---- File processing (worker thread, or the main thread of a direct maintenance run) ----
  // Extraction: true when the file's row and text were written (it then waits for the model).
  bool _process_file_sync(const std::string& path, bool force = false);
  // Tagging of a file waiting for the model: true when its record was written.
  bool _tag_file_sync(std::int64_t file_id);
  // Tags every waiting file on the calling thread (direct maintenance runs,
  // which have no worker); returns how many records were written.
  std::int64_t tag_waiting_files_sync();
  void _handle_rename_sync(const std::string& source, const std::string& destination);
  void _handle_delete_sync(const std::string& path);
  void _update_file_attributes_only(const std::string& path);
  // Both texts of a file, read by the confined extraction worker from the
  // descriptor it was opened with; never in this process. failure is set
  // when the worker crashed, ran out of memory, passed the deadline on the
  // file or is missing.
  Extraction extract(const DocumentFile& document);
  // The picture route of a file, decoded by the worker (the file is opened
  // again, without following a link).
  WorkerPicture picture_of(const std::string& path);
  // Queues every eligible file already in the watched folders; returns how many were accepted.
  std::int64_t index_existing_files();
  std::int64_t _reindex_all_sync(bool force = false);
  // The direct run's reindexes: both steps on the calling thread.
  std::int64_t reindex_all_sync(bool force = false);
  bool _reindex_file_sync(const std::string& path);
  bool reindex_file_sync(const std::string& path);
  std::int64_t cleanup_missing_files();

  void _print_final_stats();
  // The idle time after which the worker unloads the models (idle_unload_minutes
  // from the configuration; tests shorten it). Set while no worker runs.
  void _set_idle_unload_limit(std::chrono::milliseconds limit) { idle_unload_limit_ = limit; }

  // ---- Parts for the other components ----
  const Config& config() const { return config_; }
  FileDatabase& db() { return *db_; }
  LLMTagger& tagger() { return *tagger_; }
  const Stats& stats() const { return stats_; }
  const Notifier& notifier() const { return notifier_; }
  // No worker program beside this one: no file can be read, each gets the
  // failure record WORKER_MISSING_REASON.
  bool extraction_worker_missing() const { return !extraction_; }

 private:
  void worker_loop();
  void run_task(const Task& task);
  // Sets the file aside until the model it needs can run.
  void park(std::int64_t file_id, ModelKind kind);
  // Worker: tries to load the models that set-aside files wait for, and
  // queues those files again once their model is loaded.
  void revisit_parked();
  // Writes the model status for the other programs when it has changed.
  void publish_model_status();
  void _maybe_unload_idle_models();
  void notify_queue();
  void touch_last_task_time();
  // Walks every watched folder (files of a directory before its
  // subdirectories, hidden directories skipped with ignore_hidden, directory
  // links not followed) and calls `visit` with each eligible file's path.
  void walk_eligible_files(const std::function<void(const std::string&)>& visit, bool log_large_files);
  bool is_eligible_name(const std::filesystem::path& path) const;
  // The scan itself; callers count it in scans_running_.
  std::int64_t scan_existing_files();
  LLMTagger::Record tag_file(const std::string& path, const std::string& text);
  // Steps 1 to 5 of processing and the extraction's write; the row id, or
  // nothing when the file was skipped or failed (counted either way).
  std::optional<std::int64_t> extract_file(const std::string& path, bool force);
  // For a file the change check found unchanged: stores its text if the index
  // has none, and queues its tagging if it still waits for the model.
  void finish_unchanged_file(const std::string& path, const IndexState& state, const DocumentFile& document);
  // Stores the record of a file the worker could not read, so that it is
  // not read again until it changes.
  bool record_unreadable(const std::string& path, const std::optional<std::string>& file_hash,
                         const std::string& reason, std::uint64_t size);
  void start_worker();
  void join_worker();
  // Starts the scan of existing files on its thread, or, while one runs,
  // asks it to walk once more when done: at most one scan at a time.
  void start_scan();
  void join_scan();

  Config config_;
  std::unique_ptr<FileDatabase> db_;
  std::unique_ptr<LLMTagger> tagger_;
  std::set<std::string> valid_extensions_;   // lower-cased file_extensions
  std::set<std::string> ignore_extensions_;  // lower-cased ignore_extensions
  double max_file_size_mb_ = 50.0;
  bool ignore_hidden_ = true;
  std::size_t text_truncate_chars_ = 5000;
  ExtractionLimits extraction_limits_;
  std::filesystem::path temp_dir_;                // private; removed on destruction
  std::unique_ptr<ExtractionWorker> extraction_;  // null: extraction in this process
  std::chrono::milliseconds idle_unload_limit_{300000};  // read by the worker only

  TaskQueue task_queue_;
  std::mutex pending_mutex_;
  std::set<std::string> pending_files_;  // guarded by pending_mutex_
  std::set<std::int64_t> pending_tags_;  // rows with a queued TAG_FILE; guarded by pending_mutex_
  mutable std::mutex active_mutex_;
  int active_count_ = 0;  // guarded by active_mutex_

  Event pause_gate_;   // set: indexing may proceed
  Event worker_stop_;  // set: the worker ends at its next poll
  std::atomic<bool> is_running_{false};
  // Scans under way: while one runs, files it has not queued yet would come
  // after tagging that the worker started, so tagging waits for it.
  std::atomic<int> scans_running_{0};
  std::atomic<bool> watcher_active_{false};
  std::atomic<std::chrono::steady_clock::rep> last_task_time_{0};  // steady_clock ticks

  std::unique_ptr<ModelDownloads> downloads_;
  mutable std::mutex parked_mutex_;
  std::set<std::int64_t> parked_[2];  // by ModelKind; guarded by parked_mutex_
  std::mutex published_mutex_;
  std::string published_;  // the last status written; guarded by published_mutex_

  Stats stats_;
  std::function<void()> queue_callback_;  // set before start; read by every producer
  Notifier notifier_;

  // Requested by stop: the running task, the scan and a full reindex give up
  // at their next check (the worker's CancellationScope carries it into
  // extraction, OCR and the model). Renewed by start and run_once while no
  // thread of ours runs.
  std::stop_source stop_source_;

  // Owned by the thread that calls start/stop/run_once.
  std::unique_ptr<FileWatcher> watcher_;
  std::thread worker_thread_;
  std::unique_ptr<CommandServer> command_server_;

  std::mutex scan_mutex_;
  std::thread scan_thread_;     // guarded by scan_mutex_
  bool scan_running_ = false;   // guarded by scan_mutex_
  bool rescan_wanted_ = false;  // guarded by scan_mutex_
};

}  // namespace kavrel
