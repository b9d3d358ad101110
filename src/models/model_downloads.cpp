/*
 * Works out a path for each registered model file, then fetches the missing ones in registry order
 * on one background thread and compares each with its SHA-256 digest. The constructor fixes the
 * paths and first states, start() launches run(), and run() calls fetch() file by file until a
 * pass ends without a failure. The file states and the stop flag are shared with other threads
 * under one mutex, which is released before the change callback runs. stop() raises the flag,
 * wakes a waiting thread and joins it.
 */
#include "models/model_downloads.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "platform/text_paths.h"

namespace kavrel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With first at 1 minute and longest at 60, one failure gives 1 minute, four give 8, and seven
// reach 64, which is cut to 60. Doubling ends once the limit is reached, so a long run of failures
// cannot overflow the value.
std::chrono::milliseconds RetrySchedule::after(int failures) const {
  std::chrono::milliseconds pause = first;
  for (int i = 1; i < failures && pause < longest; ++i) pause *= 2;
  return std::min(pause, longest);
}

const char* model_kind_name(ModelKind kind) { return kind == ModelKind::text ? "text" : "vision"; }

ModelKind model_kind_of(const ModelEntry& entry) {
  return entry.config_key == "model_path" ? ModelKind::text : ModelKind::vision;
}

namespace {

// A key that is absent or holds something other than a string reads as an empty path instead of
// throwing.
std::string path_value(const Config& config, const std::string& key) {
  const auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The error_code overload makes a path that cannot be examined count as no file rather than throw.
bool names_a_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

void resolve_model_paths(Config& config, const std::vector<ModelEntry>& registry) {
  for (const auto& entry : registry) {
    if (!names_a_file(path_value(config, entry.config_key)))
      config[entry.config_key] = platform::path_to_utf8(_default_path(entry));
  }
}

ModelDownloads::ModelDownloads(const Config& config, std::vector<ModelEntry> registry, RetrySchedule schedule)
    : config_(config), registry_(std::move(registry)), schedule_(schedule) {
  // Only an explicit boolean false forbids downloads; an absent key or a value of another type
  // allows them.
  const auto it = config_.find("download_models");
  allowed_ = it == config_.end() || !it->is_boolean() || it->get<bool>();
  for (const auto& entry : registry_) {
    const std::string configured = path_value(config_, entry.config_key);
    // registry_, destinations_ and files_ share one index, so they must keep the same order and
    // length.
    destinations_.push_back(configured.empty() ? _default_path(entry) : platform::path_from_utf8(configured));
    FileStatus file;
    file.kind = model_kind_of(entry);
    file.file_name = platform::path_to_utf8(destinations_.back().filename());
    files_.push_back(file);
  }
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (missing(i)) files_[i].state = allowed_ ? State::not_started : State::disabled;
}

ModelDownloads::~ModelDownloads() { stop(); }

// Looks at the disk on each call and needs no lock, because destinations_ does not change after
// construction.
bool ModelDownloads::missing(std::size_t index) const { return !_file_ok(destinations_[index]); }

void ModelDownloads::start(bool draw_progress_bar) {
  // A thread that has finished stays joinable until stop() joins it, so a second start() does
  // nothing before then.
  if (!allowed_ || thread_.joinable()) return;
  bool any_missing = false;
  for (std::size_t i = 0; i < files_.size(); ++i) any_missing = any_missing || missing(i);
  if (!any_missing) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    for (auto& file : files_)
      if (file.state == State::not_started) file.state = State::queued;
  }
  thread_ = std::thread([this, draw_progress_bar] {
    // An exception leaving a thread's function would terminate the whole process.
    try {
      run(draw_progress_bar);
    } catch (const std::exception& e) {
      // A local failure (disk full, unwritable directory) ends the downloads, not the service.
      spdlog::error("Model downloads stopped: {}", e.what());
    }
  });
}

void ModelDownloads::stop() {
  {
    // Setting the flag under the mutex keeps run() from missing the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without holding the mutex, which the thread still needs in order to finish.
  if (thread_.joinable()) thread_.join();
}

std::vector<ModelDownloads::FileStatus> ModelDownloads::status() const {
  std::lock_guard lock(mutex_);
  return files_;
}

// on_change_ is read without the lock, so it has to be set before start().
void ModelDownloads::changed() {
  if (on_change_) on_change_();
}

void ModelDownloads::set_state(std::size_t index, State state, const std::string& reason,
                               std::chrono::system_clock::time_point next_try) {
  {
    std::lock_guard lock(mutex_);
    auto& file = files_[index];
    file.state = state;
    file.reason = reason;
    file.next_try = next_try;
    if (state != State::downloading) file.done = file.total = 0;
  }
  // Called after the lock is released, so the callback may call status(), which takes the same
  // non-recursive mutex.
  changed();
}

bool ModelDownloads::fetch(std::size_t index, bool draw_progress_bar) {
  const ModelEntry& entry = registry_[index];
  const fs::path& destination = destinations_[index];
  {
    std::lock_guard lock(mutex_);
    // Set before the state change, which keeps the totals for downloading, so the first report
    // already carries the expected size.
    files_[index].total = entry.expected_bytes;
  }
  set_state(index, State::downloading);
  spdlog::info("Downloading {} to {}", entry.display_name, platform::path_to_utf8(destination));
  const DownloadProgress progress = [this, index](std::uint64_t done, std::uint64_t total) {
    bool report = false;
    {
      std::lock_guard lock(mutex_);
      // Returning false is how stop() ends a transfer that is under way.
      if (stopping_) return false;
      auto& file = files_[index];
      file.done = done;
      if (total > 0) file.total = total;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report_ >= 500ms) {
        last_report_ = now;
        report = true;
      }
    }
    if (report) changed();
    return true;
  };
  std::string reason;
  if (!_download_file(entry.address, destination, platform::path_to_utf8(destination.filename()), progress,
                      draw_progress_bar, &reason)) {
    set_state(index, State::queued, reason);
    return false;
  }
  std::string expected = entry.sha256;
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (_sha256sum(destination) != expected) {
    spdlog::warn("The download of {} was damaged (checksum mismatch); it is fetched again", entry.display_name);
    // A damaged file left in place could pass for a finished one on the next pass.
    std::error_code ec;
    fs::remove(destination, ec);
    set_state(index, State::queued, "the downloaded file was damaged");
    return false;
  }
  spdlog::info("{} downloaded and verified", entry.display_name);
  // The configuration names the file from now on, also for the next start.
  if (path_value(config_, entry.config_key) != platform::path_to_utf8(destination)) {
    try {
      Config saved = load_config();
      saved[entry.config_key] = platform::path_to_utf8(destination);
      save_config(saved);
    } catch (const std::exception& e) {
      spdlog::warn("Could not save the model's path in the configuration: {}", e.what());
    }
  }
  set_state(index, State::present);
  return true;
}

// Each pass ends at the first file that fails, so later files wait with it. A success resets the
// count: after three failures and then a success, the next failure waits the first pause again.
void ModelDownloads::run(bool draw_progress_bar) {
  int failures = 0;
  for (;;) {
    bool failed = false;
    std::string reason;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (!missing(i)) {
        if (status()[i].state != State::present) set_state(i, State::present);
        continue;
      }
      if (fetch(i, draw_progress_bar)) {
        failures = 0;
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        // A stop also makes fetch() return false; leaving here keeps it from being reported as a
        // failed download.
        if (stopping_) return;
        reason = files_[i].reason;
      }
      failed = true;
      break;
    }
    if (!failed) return;

    const auto pause = schedule_.after(++failures);
    const auto next_try =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(pause);
    spdlog::warn("Models not downloaded yet: {}; next try in {} s", reason,
                 std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    // Files not tried in this pass get the same reason and time, since they are held up by the
    // same failure.
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (missing(i)) set_state(i, State::retry_wait, reason, next_try);
    std::unique_lock lock(mutex_);
    // True means stop() was called; a timeout gives false and starts a new pass that checks every
    // file again.
    if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
  }
}

}  // namespace kavrel
