/*
 * Builds the database, tagger, downloads and extraction worker from the configuration, then drives
 * indexing through one task queue. Watcher events, scans and direct requests put tasks in; a
 * single worker thread takes them out and run_task() hands each to its handler. The pending sets
 * keep a file from being queued twice, and scans_running_ holds tagging back while folders are
 * walked. start() and stop() frame continuous running, while run_once() scans, drains the queue
 * and returns. Each run needs a fresh stop source before its threads start, because they copy its
 * token.
 */
#include "service/orchestrator.h"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/cancellation.h"
#include "common/failure_details.h"
#include "common/text.h"
#include "platform/text_paths.h"
#include "service/orchestrator_internal.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace kavrel {
namespace {

constexpr auto kPollInterval = 500ms;
const std::string kRule(60, '=');

// A missing key or a value that is not a list gives an empty set, and items that are not strings
// are passed over. Entries are stored in lower case, ".PDF" as ".pdf", so lookups must use lower
// case as well.
std::set<std::string> lower_set(const Config& config, const char* key) {
  std::set<std::string> out;
  if (config.contains(key) && config[key].is_array())
    for (const auto& item : config[key])
      if (item.is_string()) out.insert(ascii_lower(item.get<std::string>()));
  return out;
}

}  // namespace

using orchestrator_internal::config_value;
using orchestrator_internal::ScanCount;

// ---------------------------------------------------------------------------
// Construction

FileIndexerOrchestrator::FileIndexerOrchestrator() : FileIndexerOrchestrator(make_llama_backend()) {}

FileIndexerOrchestrator::FileIndexerOrchestrator(std::shared_ptr<ModelBackend> backend, ModelSupply supply) {
  // The order below matters: the model paths are resolved before the tagger reads them from
  // config_, and the registry is used for that before it is moved into the downloads object.
  config_ = load_config();
  // A model file that is not there yet is looked for where a download puts it.
  resolve_model_paths(config_, supply.registry);

  spdlog::info("Initializing database at: {}", config_["database_path"].get<std::string>());
  db_ = std::make_unique<FileDatabase>(config_, ConnectionUse::per_thread);

  const auto model_path = config_value<std::string>(config_, "model_path", "");
  spdlog::info("Initializing LLM tagger with model: {}", model_path);
  tagger_ = std::make_unique<LLMTagger>(
      std::move(backend), model_path, config_value<std::string>(config_, "vision_model_path", ""),
      config_value<std::string>(config_, "vision_projector_path", ""),
      config_value<bool>(config_, "use_gpu", false), config_value<int>(config_, "gpu_layers", 0), config_);
  tagger_->set_retry_schedule(supply.retry);
  if (!tagger_->is_loaded())
    spdlog::warn("Text model not loaded: files are searchable by their text and wait for the model");
  downloads_ = std::make_unique<ModelDownloads>(config_, std::move(supply.registry), supply.retry);

  valid_extensions_ = lower_set(config_, "file_extensions");
  ignore_extensions_ = lower_set(config_, "ignore_extensions");
  max_file_size_mb_ = config_value<double>(config_, "max_file_size_mb", 50.0);
  ignore_hidden_ = config_value<bool>(config_, "ignore_hidden", true);
  // Clamped before the cast, because a negative setting such as -1 would turn into a huge unsigned
  // limit.
  text_truncate_chars_ = static_cast<std::size_t>(
      std::max<long long>(0, config_value<long long>(config_, "text_truncate_chars", 5000)));
  idle_unload_limit_ = std::chrono::minutes(config_value<long long>(config_, "idle_unload_minutes", 5));
  const ExtractionSettings extraction = extraction_settings(config_);
  extraction_limits_ = extraction.budgets;
  const WorkerLimits worker_limits = extraction.worker;
  // Not fatal: temp_dir_ stays empty, and the destructor then has nothing to remove.
  try {
    temp_dir_ = private_temp_directory();
  } catch (const std::exception& e) {
    spdlog::warn("No private temporary directory ({}); pictures from documents go to the system one",
                 e.what());
  }
  const fs::path worker_program = ExtractionWorker::default_executable();
  std::error_code exists_ec;
  if (fs::exists(worker_program, exists_ec)) {
    extraction_ = std::make_unique<ExtractionWorker>(worker_program, worker_limits, temp_dir_);
  } else {
    // Documents are never read inside the service: without the worker every
    // file gets a failure record, and the person is told once.
    spdlog::error("Files cannot be read: {} ({} not found)", WORKER_MISSING_REASON, platform::path_to_utf8(worker_program));
  }
  // An open gate means indexing may run; pause() closes it. The idle clock starts now, so the
  // models get their full idle time before the first unload.
  pause_gate_.set();
  touch_last_task_time();

  spdlog::info("Orchestrator initialized. Watching {} folders", config_["watched_folders"].size());
}

FileIndexerOrchestrator::~FileIndexerOrchestrator() {
  // Declared first so that it is destroyed last: the directory goes only after the threads that
  // may use it have been joined. The error code keeps a failed removal from throwing in the
  // destructor.
  struct RemoveTempDir {
    fs::path dir;
    ~RemoveTempDir() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } remove_temp_dir{temp_dir_};
  // Returns at once when start() was not in effect, for example after run_once(), so the stop
  // signals and joins are repeated below. Repeating them after a full stop does no harm.
  stop();
  downloads_->stop();
  command_server_.reset();
  // Nothing of ours may outlive the object it works on.
  stop_source_.request_stop();
  worker_stop_.set();
  pause_gate_.set();
  task_queue_.wake();
  join_worker();
  join_scan();
}

// ---------------------------------------------------------------------------
// Queueing

bool FileIndexerOrchestrator::_enqueue_process_file(const std::string& path) {
  {
    std::lock_guard lock(pending_mutex_);
    // A path already in the set is still waiting in the queue, and that task will read the file's
    // newest state. run_task() removes the entry before it processes the file, so a change
    // arriving meanwhile is queued again.
    if (!pending_files_.insert(path).second) {
      spdlog::debug("File {} already pending, skipping duplicate enqueue", path);
      return false;
    }
  }
  task_queue_.put({TaskType::PROCESS_FILE, path, {}, false});
  notify_queue();
  return true;
}

// Renames and deletes are not checked against the pending set, so each event becomes a task of its
// own.
void FileIndexerOrchestrator::_enqueue_rename(const std::string& source, const std::string& destination) {
  task_queue_.put({TaskType::RENAME_FILE, source, destination, false});
}

void FileIndexerOrchestrator::_enqueue_delete(const std::string& path) {
  task_queue_.put({TaskType::DELETE_FILE, path, {}, false});
}

void FileIndexerOrchestrator::_enqueue_reindex_all(bool force) {
  task_queue_.put({TaskType::REINDEX_ALL, {}, {}, force});
}

void FileIndexerOrchestrator::_enqueue_reindex_file(const std::string& path) {
  task_queue_.put({TaskType::REINDEX_FILE, path, {}, false});
}

// Returns false only for a repeated request that is not urgent. An urgent one is queued even when
// the id is already pending.
bool FileIndexerOrchestrator::_enqueue_tag_file(std::int64_t file_id, bool first_in_lane) {
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_tags_.insert(file_id).second) {
      if (!first_in_lane) return false;
      // Already queued: the urgent copy goes first, the other finds nothing left to do.
    }
  }
  task_queue_.put({TaskType::TAG_FILE, {}, {}, false, file_id}, first_in_lane);
  notify_queue();
  return true;
}

// Returns how many files were newly queued; those already pending are not counted. If the database
// fails, the error is logged and the count so far is returned.
std::int64_t FileIndexerOrchestrator::queue_waiting_files() {
  std::int64_t queued = 0;
  try {
    for (const auto id : db_->get_waiting_ids()) queued += _enqueue_tag_file(id) ? 1 : 0;
  } catch (const std::exception& e) {
    spdlog::error("Could not read the files waiting for the model: {}", e.what());
  }
  if (queued > 0) spdlog::info("Queued {} files waiting for the model", queued);
  return queued;
}

// stop() clears is_running_ before it shuts the watcher down, so events that still arrive in
// between are dropped here.
void FileIndexerOrchestrator::_watcher_callback(const std::string& path) {
  if (is_running_) _enqueue_process_file(path);
}

void FileIndexerOrchestrator::_watcher_renamed(const std::string& source, const std::string& destination) {
  if (is_running_) _enqueue_rename(source, destination);
}

void FileIndexerOrchestrator::_watcher_deleted(const std::string& path) {
  if (is_running_) _enqueue_delete(path);
}

// notify_queue() reads the callback without a lock, from the worker and from threads that queue
// files, so it has to be set before those threads start.
void FileIndexerOrchestrator::set_queue_callback(std::function<void()> callback) {
  queue_callback_ = std::move(callback);
}

void FileIndexerOrchestrator::set_notifier(Notifier notifier) { notifier_ = std::move(notifier); }

void FileIndexerOrchestrator::notify_queue() {
  if (queue_callback_) queue_callback_();
}

std::int64_t FileIndexerOrchestrator::get_queue_size() const {
  std::lock_guard lock(active_mutex_);
  // Counts the task in progress too: three waiting and one running give 4.
  return static_cast<std::int64_t>(task_queue_.size()) + active_count_;
}

// ---------------------------------------------------------------------------
// Pause, the worker and idle unloading

void FileIndexerOrchestrator::pause() {
  // Only stops the worker from taking the next task; one already running goes on to its end.
  pause_gate_.clear();
  spdlog::info("Indexing paused \u2013 tasks will queue");
}

void FileIndexerOrchestrator::resume() {
  pause_gate_.set();
  spdlog::info("Indexing resumed \u2013 processing queued tasks");
}

void FileIndexerOrchestrator::touch_last_task_time() {
  // Kept as a plain tick count so that it fits an atomic; _maybe_unload_idle_models() turns it
  // back into a time point.
  last_task_time_ = Clock::now().time_since_epoch().count();
}

void FileIndexerOrchestrator::start_worker() {
  // The token is copied here, on the calling thread. The worker thus keeps the token of its own
  // run even if stop_source_ is replaced later.
  worker_thread_ = std::thread([this, stop = stop_source_.get_token()] {
    const CancellationScope cancellation(stop);
    worker_loop();
  });
}

void FileIndexerOrchestrator::join_worker() {
  // No time limit: every long step of a task gives up once stop is requested.
  if (worker_thread_.joinable()) worker_thread_.join();
}

void FileIndexerOrchestrator::start_scan() {
  std::lock_guard lock(scan_mutex_);
  // Requests made during a walk collapse into one flag, so ten of them cause a single further
  // walk, which starts after the current one.
  if (scan_running_) {
    rescan_wanted_ = true;
    return;
  }
  // Assigning to a thread that is still joinable would end the program, so the finished one is
  // joined first.
  if (scan_thread_.joinable()) scan_thread_.join();  // it has finished its walk
  scan_running_ = true;
  ++scans_running_;  // now, not on the thread: no tagging task is handed out from here on
  scan_thread_ = std::thread([this, stop = stop_source_.get_token()] {
    const CancellationScope cancellation(stop);
    ScanCount counted{scans_running_, task_queue_};
    for (;;) {
      try {
        scan_existing_files();
      } catch (const std::exception& e) {
        spdlog::error("Scan of existing files failed: {}", e.what());
      }
      // The test and the reset happen under the lock that start_scan() takes. A new request either
      // sets the flag before this test or finds scan_running_ false and starts a thread, so none
      // gets lost.
      std::lock_guard lock(scan_mutex_);
      if (!rescan_wanted_ || stop.stop_requested()) {
        scan_running_ = rescan_wanted_ = false;
        return;
      }
      rescan_wanted_ = false;
    }
  });
}

void FileIndexerOrchestrator::join_scan() {
  std::thread scan;
  {
    std::lock_guard lock(scan_mutex_);
    // The handle is moved out and joined without the lock, because the scan thread needs
    // scan_mutex_ to finish; joining while holding it would deadlock.
    scan = std::move(scan_thread_);
  }
  if (scan.joinable()) scan.join();
}

void FileIndexerOrchestrator::worker_loop() {
  while (!worker_stop_.is_set()) {
    // Waits at most half a second at a time, so a paused worker still notices a stop and can still
    // unload idle models.
    if (!pause_gate_.wait_for(kPollInterval)) {
      _maybe_unload_idle_models();
      continue;
    }
    // The second argument allows tagging tasks only while no scan is running.
    std::optional<Task> task = task_queue_.get(kPollInterval, scans_running_.load() == 0);
    if (!task) {
      revisit_parked();
      _maybe_unload_idle_models();
      continue;
    }
    touch_last_task_time();
    // Only tagging needs the models; the other tasks leave them as they are.
    if (task->type == TaskType::TAG_FILE) {
      tagger_->ensure_loaded();
      publish_model_status();
    }
    {
      std::lock_guard lock(active_mutex_);
      ++active_count_;
    }
    notify_queue();
    // An exception from one task is logged and the loop goes on, so a single bad file does not end
    // the worker.
    try {
      run_task(*task);
    } catch (const std::exception& e) {
      log_failure(fmt::format("Worker task failed: {}", e.what()), e);
    }
    {
      std::lock_guard lock(active_mutex_);
      --active_count_;
    }
    // Set again after the task, so that a long one does not make the models look idle the moment
    // it ends.
    touch_last_task_time();
    // run_once() waits in task_queue_.join(), so every task taken must reach this line, failed
    // ones included.
    task_queue_.task_done();
    notify_queue();
    if (task_queue_.empty()) notify_queue();
  }
}

void FileIndexerOrchestrator::run_task(const Task& task) {
  switch (task.type) {
    case TaskType::PROCESS_FILE: {
      {
        std::lock_guard lock(pending_mutex_);
        // Removed before the work starts, so that a change made during processing can queue the
        // file again.
        pending_files_.erase(task.path);
      }
      std::error_code ec;
      if (fs::is_symlink(task.path, ec)) {
        // The watcher saw a file that is, or has since become, a link.
        spdlog::debug("Skipping symbolic link: {}", task.path);
        ++stats_.skipped;
        break;
      }
      _process_file_sync(task.path, false);
      break;
    }
    case TaskType::RENAME_FILE:
      _handle_rename_sync(task.path, task.destination);
      break;
    case TaskType::DELETE_FILE:
      _handle_delete_sync(task.path);
      break;
    case TaskType::REINDEX_ALL:
      _reindex_all_sync(task.force);
      break;
    case TaskType::REINDEX_FILE:
      _reindex_file_sync(task.path);
      break;
    case TaskType::TAG_FILE: {
      {
        std::lock_guard lock(pending_mutex_);
        // With an urgent copy in the queue the id may already be gone; erasing it a second time
        // does nothing.
        pending_tags_.erase(task.file_id);
      }
      _tag_file_sync(task.file_id);
      break;
    }
  }
}

void FileIndexerOrchestrator::_maybe_unload_idle_models() {
  // A limit of zero or less switches unloading off. With 5 minutes and a last task at 12:00:00,
  // the models go at the first check from 12:05:00 on.
  if (idle_unload_limit_.count() <= 0) return;
  if (!tagger_->is_loaded() && !tagger_->is_vision_loaded()) return;
  const auto last = Clock::time_point(Clock::duration(last_task_time_.load()));
  if (Clock::now() - last < idle_unload_limit_) return;
  spdlog::info("No indexing activity for {} min, unloading models to free memory",
               std::chrono::duration_cast<std::chrono::minutes>(idle_unload_limit_).count());
  tagger_->unload_models();
}

// ---------------------------------------------------------------------------
// Start, stop, once

void FileIndexerOrchestrator::start() {
  if (is_running_) return;
  is_running_ = true;
  spdlog::info(kRule);
  spdlog::info("FILE INDEXER STARTING");
  spdlog::info(kRule);
  stats_.reset();
  worker_stop_.clear();

  // A stop source cannot be taken back once stop was requested, so each start needs a new one,
  // made before the threads copy its token.
  stop_source_ = std::stop_source();
  queue_waiting_files();
  start_scan();  // counted in scans_running_ before the worker starts, so that it tags nothing until then
  start_worker();

  std::this_thread::sleep_for(1s);  // let the scan queue first, so the watcher's events come after it

  spdlog::info("Starting file watcher...");
  try {
    watcher_ = std::make_unique<FileWatcher>(
        config_value<std::vector<std::string>>(config_, "watched_folders", {}),
        config_value<std::vector<std::string>>(config_, "file_extensions", {}),
        [this](const std::string& p) { _watcher_callback(p); },
        [this](const std::string& a, const std::string& b) { _watcher_renamed(a, b); },
        [this](const std::string& p) { _watcher_deleted(p); }, max_file_size_mb_, 2.0, ignore_hidden_,
        config_value<std::vector<std::string>>(config_, "ignore_extensions", {}));
    // Changes lost to an overflowing kernel queue are found again by a scan.
    watcher_->set_overflow_callback([this] {
      if (is_running_) start_scan();
    });
    watcher_->start();
    watcher_active_ = true;
  } catch (const std::exception& e) {
    spdlog::error("Failed to start file watcher: {}", e.what());
    // The scan and the worker are already running at this point, so they are stopped and joined
    // before the error goes to the caller.
    stop();
    throw;
  }
  spdlog::info("File indexer is now running. Watching {} folders", config_["watched_folders"].size());
  spdlog::info("Press Ctrl+C to stop");
}

void FileIndexerOrchestrator::stop() {
  if (!is_running_) return;
  spdlog::info("Stopping file indexer...");
  is_running_ = false;
  // All signals are given before the first join: the flag ends the loop, the open gate and the
  // wake-up free a waiting worker, and the stop request cuts long steps short.
  worker_stop_.set();
  pause_gate_.set();
  task_queue_.wake();
  stop_source_.request_stop();
  join_worker();
  if (watcher_) {
    watcher_active_ = false;
    watcher_->stop();
    watcher_.reset();
  }
  // Joined after the watcher is gone, because its overflow callback can start a scan.
  join_scan();
  stop_command_server();
  spdlog::info("File indexer stopped");
  _print_final_stats();
}

// Works without the watcher and leaves is_running_ alone. The walk runs on the calling thread
// while the worker already handles the files it queues.
void FileIndexerOrchestrator::run_once() {
  worker_stop_.clear();
  pause_gate_.set();
  stop_source_ = std::stop_source();
  ++scans_running_;  // before the worker starts, so that it tags nothing until the scan is done
  start_worker();
  queue_waiting_files();
  {
    ScanCount counted{scans_running_, task_queue_};
    scan_existing_files();
  }
  // The queue has to drain first; setting worker_stop_ earlier would end the loop with tasks left
  // over.
  task_queue_.join();
  worker_stop_.set();
  task_queue_.wake();
  join_worker();
}

void FileIndexerOrchestrator::_print_final_stats() {
  spdlog::info(kRule);
  spdlog::info("FINAL STATISTICS");
  spdlog::info(kRule);
  spdlog::info("Files indexed: {}", stats_.processed.load());
  spdlog::info("Files tagged: {}", stats_.tagged.load());
  spdlog::info("Files skipped (unchanged/size): {}", stats_.skipped.load());
  spdlog::info("Files failed: {}", stats_.failed.load());
  // The totals come from the database and may fail; the error is logged so that stopping still
  // completes.
  try {
    const auto stats = db_->get_all_stats();
    spdlog::info("Total files in database: {}", stats.value("total_files", 0));
    spdlog::info("Document types: {}",
                 stats.contains("by_document_type") ? stats["by_document_type"].size() : 0);
    spdlog::info("Total indexed size: {:.2f} MB", stats.value("total_size_mb", 0.0));
  } catch (const std::exception& e) {
    spdlog::error("Failed to get database stats: {}", e.what());
  }
}


}  // namespace kavrel
