#include "service/orchestrator.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/cancellation.h"
#include "common/failure_details.h"
#include "common/text.h"
#include "extract/file_attributes.h"
#include "extract/text_codec.h"
#include "service/document_hash.h"
#include "service/pdf_content.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace kavrel {
namespace {

constexpr auto kPollInterval = 500ms;

// Ends a scan's count in scans_running_, however the scan ends.
// The last scan to end wakes the worker, which hands out no tagging task
// while a scan runs.
struct ScanCount {
  std::atomic<int>& running;
  TaskQueue& queue;
  ~ScanCount() {
    if (--running == 0) queue.wake();
  }
};
constexpr std::size_t kImageTextThreshold = 50;     // OCR characters that make a photo a text document
constexpr std::size_t kPictureTextThreshold = 150;  // the same for a picture taken out of a document
const std::string kRule(60, '=');

const std::set<std::string> kImageSuffixes = {".jpg", ".jpeg", ".png", ".webp", ".gif", ".avif"};
const std::set<std::string> kPictureRouteSuffixes = {".pdf", ".docx", ".odt", ".pptx"};

std::set<std::string> lower_set(const Config& config, const char* key) {
  std::set<std::string> out;
  if (config.contains(key) && config[key].is_array())
    for (const auto& item : config[key])
      if (item.is_string()) out.insert(ascii_lower(item.get<std::string>()));
  return out;
}

bool has_visible_text(std::string_view text) { return !strip(text).empty(); }

template <class T>
T config_value(const Config& config, const char* key, T fallback) {
  if (!config.contains(key) || config[key].is_null()) return fallback;
  try {
    return config[key].get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

FileIndexerOrchestrator::FileIndexerOrchestrator() : FileIndexerOrchestrator(make_llama_backend()) {}

FileIndexerOrchestrator::FileIndexerOrchestrator(std::shared_ptr<ModelBackend> backend, ModelSupply supply) {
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
  text_truncate_chars_ = static_cast<std::size_t>(
      std::max<long long>(0, config_value<long long>(config_, "text_truncate_chars", 5000)));
  idle_unload_limit_ = std::chrono::minutes(config_value<long long>(config_, "idle_unload_minutes", 5));
  const ExtractionSettings extraction = extraction_settings(config_);
  extraction_limits_ = extraction.budgets;
  const WorkerLimits worker_limits = extraction.worker;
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
    spdlog::error("Files cannot be read: {} ({} not found)", WORKER_MISSING_REASON, worker_program.string());
  }
  pause_gate_.set();
  touch_last_task_time();

  spdlog::info("Orchestrator initialized. Watching {} folders", config_["watched_folders"].size());
}

FileIndexerOrchestrator::~FileIndexerOrchestrator() {
  struct RemoveTempDir {
    fs::path dir;
    ~RemoveTempDir() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } remove_temp_dir{temp_dir_};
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
    if (!pending_files_.insert(path).second) {
      spdlog::debug("File {} already pending, skipping duplicate enqueue", path);
      return false;
    }
  }
  task_queue_.put({TaskType::PROCESS_FILE, path, {}, false});
  notify_queue();
  return true;
}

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

void FileIndexerOrchestrator::_watcher_callback(const std::string& path) {
  if (is_running_) _enqueue_process_file(path);
}

void FileIndexerOrchestrator::_watcher_renamed(const std::string& source, const std::string& destination) {
  if (is_running_) _enqueue_rename(source, destination);
}

void FileIndexerOrchestrator::_watcher_deleted(const std::string& path) {
  if (is_running_) _enqueue_delete(path);
}

void FileIndexerOrchestrator::set_queue_callback(std::function<void()> callback) {
  queue_callback_ = std::move(callback);
}

void FileIndexerOrchestrator::set_notifier(Notifier notifier) { notifier_ = std::move(notifier); }

void FileIndexerOrchestrator::notify_queue() {
  if (queue_callback_) queue_callback_();
}

std::int64_t FileIndexerOrchestrator::get_queue_size() const {
  std::lock_guard lock(active_mutex_);
  return static_cast<std::int64_t>(task_queue_.size()) + active_count_;
}

// ---------------------------------------------------------------------------
// Pause, the worker and idle unloading

void FileIndexerOrchestrator::pause() {
  pause_gate_.clear();
  spdlog::info("Indexing paused \u2013 tasks will queue");
}

void FileIndexerOrchestrator::resume() {
  pause_gate_.set();
  spdlog::info("Indexing resumed \u2013 processing queued tasks");
}

void FileIndexerOrchestrator::touch_last_task_time() {
  last_task_time_ = Clock::now().time_since_epoch().count();
}

void FileIndexerOrchestrator::start_worker() {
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
  if (scan_running_) {
    rescan_wanted_ = true;
    return;
  }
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
    scan = std::move(scan_thread_);
  }
  if (scan.joinable()) scan.join();
}

void FileIndexerOrchestrator::worker_loop() {
  while (!worker_stop_.is_set()) {
    if (!pause_gate_.wait_for(kPollInterval)) {
      _maybe_unload_idle_models();
      continue;
    }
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
    try {
      run_task(*task);
    } catch (const std::exception& e) {
      log_failure(fmt::format("Worker task failed: {}", e.what()), e);
    }
    {
      std::lock_guard lock(active_mutex_);
      --active_count_;
    }
    touch_last_task_time();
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
        pending_tags_.erase(task.file_id);
      }
      _tag_file_sync(task.file_id);
      break;
    }
  }
}

void FileIndexerOrchestrator::_maybe_unload_idle_models() {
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
  join_scan();
  stop_command_server();
  spdlog::info("File indexer stopped");
  _print_final_stats();
}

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

// ---------------------------------------------------------------------------
// Eligibility and the walk of the watched folders

bool FileIndexerOrchestrator::is_eligible_name(const fs::path& path) const {
  const std::string name = path.filename().string();
  if (name.empty() || name[0] == '~') return false;
  if (ignore_hidden_ && name[0] == '.') return false;
  const std::string suffix = file_suffix(path);
  if (suffix.empty() || ignore_extensions_.count(suffix)) return false;
  return valid_extensions_.count(suffix) > 0;
}

void FileIndexerOrchestrator::walk_eligible_files(const std::function<void(const std::string&)>& visit,
                                                  bool log_large_files) {
  const auto folders = config_value<std::vector<std::string>>(config_, "watched_folders", {});
  // Files of a directory come before its subdirectories, as listed (unsorted).
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::vector<fs::path> subdirectories;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;  // unreadable directories are passed over
    for (; it != end; it.increment(ec)) {
      if (ec || cancellation_requested()) break;
      const auto& entry = *it;
      std::error_code type_ec;
      const bool is_link = entry.is_symlink(type_ec);
      if (entry.is_directory(type_ec)) {
        if (is_link) continue;  // directory links are not followed
        if (ignore_hidden_ && entry.path().filename().string().starts_with('.')) continue;
        subdirectories.push_back(entry.path());
        continue;
      }
      const fs::path path = dir / entry.path().filename();
      if (!is_eligible_name(path)) continue;
      if (is_link) {
        // A link may lead anywhere on the disk, outside the folders the user chose.
        spdlog::debug("Skipping symbolic link: {}", path.string());
        ++stats_.skipped;
        continue;
      }
      std::error_code size_ec;
      const auto size = fs::file_size(path, size_ec);
      if (size_ec) continue;  // a size that cannot be read means skip
      if (static_cast<double>(size) / 1048576.0 > max_file_size_mb_) {
        if (log_large_files) spdlog::debug("Skipping large file: {}", path.string());
        continue;
      }
      visit(path.string());
    }
    for (const auto& sub : subdirectories)
      if (!cancellation_requested()) walk(sub);
  };
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
      spdlog::warn("Watched folder does not exist: {}", folder);
      continue;
    }
    walk(fs::path(folder));
  }
}

std::int64_t FileIndexerOrchestrator::index_existing_files() {
  ++scans_running_;
  ScanCount done{scans_running_, task_queue_};
  return scan_existing_files();
}

std::int64_t FileIndexerOrchestrator::scan_existing_files() {
  spdlog::info("Starting scan of existing files...");
  std::int64_t queued = 0;
  walk_eligible_files([&](const std::string& path) { queued += _enqueue_process_file(path) ? 1 : 0; }, false);
  spdlog::info("Initial scan complete. Queued {} files for indexing", queued);
  return queued;
}

// ---------------------------------------------------------------------------
// File processing

LLMTagger::Record FileIndexerOrchestrator::tag_file(const std::string& path, const std::string& text) {
  const std::string suffix = file_suffix(path);
  if (kImageSuffixes.count(suffix)) {
    if (code_point_count(strip(text)) >= kImageTextThreshold) return tagger_->tag_text_file(path, text);
    return tagger_->tag_image(path, picture_of(path).vision);
  }
  if (suffix == ".pdf" ? has_pdf_content(text) : has_visible_text(text))
    return tagger_->tag_text_file(path, text);
  if (kPictureRouteSuffixes.count(suffix)) {
    // Taking the picture out is work for nothing while neither model can look at it.
    if (!tagger_->is_loaded() && !tagger_->is_vision_loaded()) throw ModelUnavailableError(ModelKind::text);
    // The worker takes the picture out and decodes it; the service sees its
    // OCR text and the vision model's JPEGs, never a file.
    WorkerPicture taken = picture_of(path);
    if (!taken.failure.empty()) spdlog::warn("Could not take a picture out of {}: {}", path, taken.failure);
    if (!taken.found) return tagger_->tag_text_file(path, "");
    if (code_point_count(strip(taken.ocr_text)) >= kPictureTextThreshold)
      return tagger_->tag_text_file(path, taken.ocr_text);
    return tagger_->tag_image(path, taken.vision);
  }
  return tagger_->tag_text_file(path, "");
}

WorkerPicture FileIndexerOrchestrator::picture_of(const std::string& path) {
  WorkerPicture out;
  const DocumentFile document{fs::path(path)};
  if (!document.ok()) {
    out.failure = document.error();
  } else if (!extraction_) {
    out.failure = std::string(WORKER_MISSING_REASON);
  } else {
    out = extraction_->picture(document, extraction_limits_.max_chars);
  }
  if (!out.failure.empty() && out.vision.error.empty()) out.vision.error = out.failure;
  return out;
}

std::optional<std::int64_t> FileIndexerOrchestrator::extract_file(const std::string& path, bool force) {
  // Opened once, without following a link: the hash, the size and the text
  // all come from this descriptor, whatever happens to the name meanwhile.
  const DocumentFile document{fs::path(path)};
  if (!document.ok()) {
    if (document.is_link()) {
      spdlog::debug("Skipping symbolic link: {}", path);
      ++stats_.skipped;
    } else if (document.error() == std::strerror(ENOENT)) {
      spdlog::debug("File no longer exists, skipping: {}", path);
      ++stats_.skipped;
    } else {
      spdlog::error("Cannot open file: {} - {}", path, document.error());
      ++stats_.failed;
    }
    return std::nullopt;
  }
  const double size_mb = static_cast<double>(document.size()) / 1048576.0;
  if (size_mb > max_file_size_mb_) {
    spdlog::debug("File too large ({:.1f} MB): {}", size_mb, path);
    ++stats_.skipped;
    return std::nullopt;
  }

  std::optional<std::string> file_hash;
  try {
    file_hash = document_hash(document);
    if (file_hash->empty()) file_hash.reset();
    // One lookup gives the recorded hash and what the row still lacks.
    if (const auto state = force || !file_hash ? std::nullopt : db_->get_index_state(path);
        state && state->file_hash == file_hash) {
      spdlog::debug("File unchanged, skipping: {}", path);
      ++stats_.skipped;
      finish_unchanged_file(path, *state, document);
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    spdlog::error("Error checking file change status: {} - {}", path, e.what());
    file_hash.reset();
  }

  // The model is given the compact text; the content index keeps the whole text.
  struct {
    std::string model_text;
    std::string content;
    std::string note;  // where the whole text ends, when the reading stopped early
  } texts;
  try {
    Extraction extraction = extract(document);
    if (cancellation_requested()) {
      // Whatever extraction gave up with is no text to keep.
      spdlog::info("Indexing of {} cancelled", path);
      return std::nullopt;
    }
    if (!extraction.failure.empty()) {
      record_unreadable(path, file_hash, extraction.failure, document.size());
      ++stats_.failed;
      return std::nullopt;
    }
    texts.note = reading_note(extraction);
    texts.model_text = std::move(extraction.text);
    texts.content = std::move(extraction.content);
    if (texts.model_text.empty() && !kImageSuffixes.count(file_suffix(path)))
      spdlog::debug("No text extracted from: {}", path);
  } catch (const std::exception& e) {
    spdlog::error("Text extraction failed for {}: {}", path, e.what());
    ++stats_.failed;
    return std::nullopt;
  }

  nlohmann::ordered_json attributes;
  try {
    attributes = get_file_attributes(path, texts.model_text, document.size());
  } catch (const std::exception& e) {
    spdlog::error("Failed to get file attributes for {}: {}", path, e.what());
    attributes = {{"file_size_kb", 0},
                  {"word_count", 0},
                  {"parent_folder", fs::path(path).parent_path().filename().string()}};
  }

  std::int64_t id = 0;
  try {
    // Without a hash the store refuses the row, as it refuses any record without one.
    id = db_->write_extracted(path, attributes, file_hash.value_or(""), texts.content, texts.model_text);
  } catch (const std::exception& e) {
    spdlog::error("Database upsert failed for {}: {}", path, e.what());
    ++stats_.failed;
    return std::nullopt;
  }
  spdlog::info("[SEARCHABLE] {} ({}KB, {} words{}) \u2014 waiting for the model",
               fs::path(path).filename().string(), attributes.value("file_size_kb", 0),
               attributes.value("word_count", 0), texts.note.empty() ? "" : "; " + texts.note);
  ++stats_.processed;
  return id;
}

void FileIndexerOrchestrator::finish_unchanged_file(const std::string& path, const IndexState& state,
                                                    const DocumentFile& document) {
  // An unchanged file may still lack a step: its text (indexed before texts
  // were kept) or its tags (a run that stopped before the model got to it).
  try {
    // A file recorded as unreadable is read again only once it changes.
    if (!state.has_content && !state.unreadable) {
      Extraction extraction = extract(document);
      // Its record stays; the empty text keeps it from being read at every start.
      if (!extraction.failure.empty())
        spdlog::warn("Could not read the text of {}: {}", path, extraction.failure);
      db_->write_content_only(path, extraction.content);
      spdlog::debug("Stored the text of {}", path);
    }
    if (state.waiting) _enqueue_tag_file(state.id);
  } catch (const std::exception& e) {
    spdlog::error("Could not complete the index entry of {}: {}", path, e.what());
  }
}

bool FileIndexerOrchestrator::_process_file_sync(const std::string& path, bool force) {
  const auto id = extract_file(path, force);
  if (!id) return false;
  _enqueue_tag_file(*id);
  return true;
}

bool FileIndexerOrchestrator::_tag_file_sync(std::int64_t file_id) {
  std::optional<PendingTagging> pending;
  try {
    pending = db_->get_pending_tagging(file_id);
  } catch (const std::exception& e) {
    spdlog::error("Could not read the file waiting for the model (row {}): {}", file_id, e.what());
    ++stats_.failed;
    return false;
  }
  // Tagged, reindexed or deleted since the task was queued.
  if (!pending) return false;
  const std::string& path = pending->file_path;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // Its deletion or move is on its way, or a cleanup will find it.
    spdlog::debug("File no longer exists, not tagging: {}", path);
    return false;
  }

  LLMTagger::Record metadata;
  try {
    metadata = tag_file(path, pending->model_text);
  } catch (const ModelUnavailableError& e) {
    park(file_id, e.kind());
    return false;
  } catch (const std::exception& e) {
    // Stopped: the file still waits, and is tagged after the next start.
    if (cancellation_requested()) return false;
    spdlog::error("LLM tagging failed for {}: {}", path, e.what());
    ++stats_.failed;
    // Retrying at every start would only fail again; the file stays searchable by its text.
    try {
      db_->drop_waiting(file_id);
    } catch (const std::exception&) {
    }
    return false;
  }

  if (cancellation_requested()) {
    // Whatever tagging gave up with is no record to keep; the file still waits.
    spdlog::info("Tagging of {} cancelled", path);
    return false;
  }

  std::optional<nlohmann::ordered_json> written;
  try {
    written = db_->write_tagged(file_id, metadata);
  } catch (const std::exception& e) {
    spdlog::error("Database upsert failed for {}: {}", path, e.what());
    ++stats_.failed;
    return false;
  }
  if (!written) return false;
  ++stats_.tagged;
  const auto& type = (*written)["document_type"];
  spdlog::info("[INDEXED] {} \u2014 {} ({}KB, {} words)", fs::path(path).filename().string(),
               type.is_string() && !type.get<std::string>().empty() ? type.get<std::string>() : "unknown",
               written->value("file_size_kb", nlohmann::ordered_json(0)).dump(),
               written->value("word_count", nlohmann::ordered_json(0)).dump());
  return true;
}

std::int64_t FileIndexerOrchestrator::tag_waiting_files_sync() {
  std::int64_t tagged = 0;
  std::vector<std::int64_t> ids;
  try {
    ids = db_->get_waiting_ids();
  } catch (const std::exception& e) {
    spdlog::error("Could not read the files waiting for the model: {}", e.what());
    return 0;
  }
  if (!ids.empty()) tagger_->ensure_loaded();
  for (const auto id : ids) tagged += _tag_file_sync(id) ? 1 : 0;
  return tagged;
}

Extraction FileIndexerOrchestrator::extract(const DocumentFile& document) {
  if (extraction_) return extraction_->extract(document, extraction_limits_);
  Extraction missing;
  missing.failure = std::string(WORKER_MISSING_REASON);
  return missing;
}

bool FileIndexerOrchestrator::record_unreadable(const std::string& path,
                                                const std::optional<std::string>& file_hash,
                                                const std::string& reason, std::uint64_t size) {
  spdlog::warn("Could not read {}: {}", path, reason);
  LLMTagger::Record record = LLMTagger::DEFAULT_RESPONSE();
  record["summary"] = std::string(UNREADABLE_SUMMARY_PREFIX) + reason;
  const auto attributes = get_file_attributes(path, "", size);
  for (const auto& [key, value] : attributes.items()) record[key] = value;
  try {
    db_->write_unreadable(path, record, file_hash);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Database upsert failed for {}: {}", path, e.what());
    return false;
  }
}

void FileIndexerOrchestrator::_handle_rename_sync(const std::string& source, const std::string& destination) {
  try {
    spdlog::info("File renamed/moved: {} -> {}", source, destination);
    std::error_code ec;
    if (!fs::exists(destination, ec)) {
      spdlog::warn("Destination file does not exist after rename: {}", destination);
      return;
    }
    if (!db_->is_indexed(source)) {
      spdlog::info("Source file {} not in database, indexing as new file", source);
      _enqueue_process_file(destination);
      return;
    }
    if (db_->rename_file_path(source, destination)) {
      spdlog::info("Database record updated: {} -> {}", source, destination);
      _update_file_attributes_only(destination);
      return;
    }
    spdlog::warn("Could not rename record {} -> {}", source, destination);
    if (db_->is_indexed(destination)) {
      spdlog::info("Destination already indexed, deleting old record for {}", destination);
      db_->delete_file(destination);
    }
    _enqueue_process_file(destination);
  } catch (const std::exception& e) {
    log_failure(fmt::format("Error handling rename {} -> {}: {}", source, destination, e.what()), e);
  }
}

void FileIndexerOrchestrator::_update_file_attributes_only(const std::string& path) {
  try {
    const DocumentFile document{fs::path(path)};
    if (document.is_link()) {
      spdlog::warn("Could not update file attributes for {}: {}", path, document.error());
      return;
    }
    // What cannot be opened as a regular file keeps its stored hash; its
    // folder and time are still updated below.
    const std::string text = document.ok() ? extract(document).text : std::string();
    const auto attributes = get_file_attributes(path, text, document.ok() ? document.size() : 0);
    const std::string hash = document.ok() ? document_hash(document) : std::string();
    auto connection = db_->_get_connection();
    // A hash that could not be computed keeps the stored one: the column is
    // NOT NULL, and the other attributes are still worth updating.
    connection.execute(
        "UPDATE indexed_files SET file_size_kb = ?, word_count = ?, parent_folder = ?, "
        "file_hash = COALESCE(?, file_hash), indexed_at = ? WHERE file_path = ?",
        attributes["file_size_kb"], attributes["word_count"], attributes["parent_folder"],
        hash.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(hash), current_timestamp(),
        to_index_path(path));
    spdlog::debug("Updated file attributes for {}", path);
  } catch (const std::exception& e) {
    spdlog::warn("Could not update file attributes for {}: {}", path, e.what());
  }
}

void FileIndexerOrchestrator::_handle_delete_sync(const std::string& path) {
  try {
    spdlog::info("File deleted: {}", path);
    if (db_->is_indexed(path)) {
      db_->delete_file(path);
      spdlog::info("Removed database record for: {}", path);
    } else {
      spdlog::debug("File not in database, nothing to delete: {}", path);
    }
  } catch (const std::exception& e) {
    log_failure(fmt::format("Error handling deletion of {}: {}", path, e.what()), e);
  }
}

std::int64_t FileIndexerOrchestrator::_reindex_all_sync(bool force) {
  spdlog::info("Starting full reindex (synchronous, in-place, force={})", force ? "True" : "False");
  stats_.reset();
  std::set<std::string> seen;
  std::int64_t processed = 0;
  walk_eligible_files(
      [&](const std::string& path) {
        seen.insert(to_index_path(path));
        if (_process_file_sync(path, force)) ++processed;
      },
      true);

  std::int64_t stale = 0;
  for (const auto& indexed : db_->get_all_file_paths()) {
    std::error_code ec;
    if (seen.count(indexed) || fs::exists(indexed, ec)) continue;
    if (db_->delete_file(indexed)) ++stale;
  }
  if (stale > 0) spdlog::info("Removed {} stale records for missing files", stale);
  spdlog::info("Full reindex completed: {} files indexed", processed);
  return processed;
}

bool FileIndexerOrchestrator::_reindex_file_sync(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  // Forced instead of deleting first: the old record stays until the model has
  // described the new text, so a failure or a crash during tagging loses nothing.
  const auto id = extract_file(path, true);
  if (!id) return false;
  // Asked for by the user: tagged before any backlog.
  _enqueue_tag_file(*id, true);
  return true;
}

bool FileIndexerOrchestrator::reindex_file_sync(const std::string& path) {
  if (!_reindex_file_sync(path)) return false;
  const auto state = db_->get_index_state(path);
  if (!state) return false;
  tagger_->ensure_loaded();
  if (_tag_file_sync(state->id)) return true;
  // Read and searchable: without its model it waits, which is no failure.
  std::lock_guard lock(parked_mutex_);
  return parked_[0].count(state->id) > 0 || parked_[1].count(state->id) > 0;
}

std::int64_t FileIndexerOrchestrator::reindex_all_sync(bool force) {
  const std::int64_t processed = _reindex_all_sync(force);
  tag_waiting_files_sync();
  return processed;
}

std::int64_t FileIndexerOrchestrator::cleanup_missing_files() {
  spdlog::info("Starting cleanup of missing files...");
  const std::int64_t deleted = db_->delete_missing_files();
  spdlog::info("Cleanup complete: {} records deleted", deleted);
  if (notifier_) notifier_("File Indexer Cleanup", fmt::format("Removed {} missing files", deleted));
  return deleted;
}

// ---------------------------------------------------------------------------
// The models' arrival

void FileIndexerOrchestrator::park(std::int64_t file_id, ModelKind kind) {
  {
    std::lock_guard lock(parked_mutex_);
    parked_[static_cast<int>(kind)].insert(file_id);
  }
  spdlog::debug("Row {} waits for the {} model", file_id, model_kind_name(kind));
  try {
    db_->set_waiting_for(file_id, model_kind_name(kind));
  } catch (const std::exception& e) {
    spdlog::warn("Could not note which model row {} waits for: {}", file_id, e.what());
  }
}

std::int64_t FileIndexerOrchestrator::parked_count(ModelKind kind) const {
  std::lock_guard lock(parked_mutex_);
  return static_cast<std::int64_t>(parked_[static_cast<int>(kind)].size());
}

void FileIndexerOrchestrator::revisit_parked() {
  for (const ModelKind kind : {ModelKind::text, ModelKind::vision}) {
    if (parked_count(kind) == 0) continue;
    tagger_->ensure_loaded(kind == ModelKind::text, kind == ModelKind::vision);
    const bool loaded = kind == ModelKind::text ? tagger_->is_loaded() : tagger_->is_vision_loaded();
    if (!loaded) continue;
    std::set<std::int64_t> ids;
    {
      std::lock_guard lock(parked_mutex_);
      ids.swap(parked_[static_cast<int>(kind)]);
    }
    spdlog::info("The {} model is ready: {} waiting files are queued for it", model_kind_name(kind), ids.size());
    for (const auto id : ids) _enqueue_tag_file(id);
  }
  publish_model_status();
}

void FileIndexerOrchestrator::start_model_downloads(bool progress_bar) {
  downloads_->set_on_change([this] { publish_model_status(); });
  downloads_->start(progress_bar);
  publish_model_status();
}

ModelStatus FileIndexerOrchestrator::model_status() const {
  using State = ModelDownloads::State;
  ModelStatus models = ModelStatus::array();
  const auto files = downloads_->status();
  for (const ModelKind kind : {ModelKind::text, ModelKind::vision}) {
    ModelStatus model{{"model", model_kind_name(kind)}};
    const auto loaded = tagger_->model_state(kind);
    const ModelDownloads::FileStatus* downloading = nullptr;
    const ModelDownloads::FileStatus* retrying = nullptr;
    bool queued = false;
    ModelStatus disabled = ModelStatus::array();
    for (const auto& file : files) {
      if (file.kind != kind) continue;
      if (file.state == State::downloading) downloading = &file;
      if (file.state == State::retry_wait) retrying = &file;
      if (file.state == State::queued) queued = true;
      if (file.state == State::disabled) disabled.push_back(file.file_name);
    }
    const auto seconds = [](std::chrono::system_clock::time_point when) {
      return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    };
    if (loaded.state == LLMTagger::LoadState::loaded) {
      model["state"] = "ready";
    } else if (downloading) {
      model["state"] = "downloading";
      // In steps of 100 MB, the precision every display shows.
      model["done"] = downloading->done / 100000000 * 100000000;
      model["total"] = downloading->total;
    } else if (retrying) {
      model["state"] = "download_retry";
      model["reason"] = retrying->reason;
      model["next_try"] = seconds(retrying->next_try);
    } else if (queued) {
      model["state"] = "download_queued";
    } else if (!disabled.empty()) {
      model["state"] = "missing";
      model["files"] = disabled;
      model["directory"] = default_models_dir().string();
    } else if (loaded.state == LLMTagger::LoadState::failed) {
      model["state"] = "load_failed";
      model["next_try"] = seconds(loaded.next_try);
    } else if (loaded.state == LLMTagger::LoadState::not_configured) {
      model["state"] = "not_configured";
    } else {
      model["state"] = "ready";
    }
    models.push_back(std::move(model));
  }
  return ModelStatus{{"pid", static_cast<long long>(::getpid())}, {"models", std::move(models)}};
}

void FileIndexerOrchestrator::publish_model_status() {
  const ModelStatus status = model_status();
  const std::string text = status.dump();
  std::lock_guard lock(published_mutex_);
  if (text == published_) return;
  published_ = text;
  const std::string summary = model_status_summary(status);
  if (!summary.empty()) spdlog::info("Models: {}", summary);
  write_model_status(status);
}

void FileIndexerOrchestrator::start_command_server() {
  if (!command_server_) {
    command_server_ = std::make_unique<CommandServer>(
        *this, config_value<int>(config_, "command_port", DEFAULT_COMMAND_PORT));
  }
  command_server_->start();
}

void FileIndexerOrchestrator::stop_command_server() {
  if (command_server_)
    command_server_->stop();
  else
    spdlog::info("Command server stopped");
}

std::optional<std::string> FileIndexerOrchestrator::command_channel_error() const {
  if (!command_server_) return std::nullopt;
  if (auto error = command_server_->bind_error())
    return fmt::format("127.0.0.1:{}: {}", command_server_->port(), *error);
  return std::nullopt;
}

}  // namespace kavrel
