#pragma once
// ModelDownloads: fetches the missing model files on a thread of its own
// while the service indexes. Each file goes to its default place under the
// models directory through the resumable transfer of download_models.h and is
// checked against its digest; once a file is in place the configuration names
// it. A transfer that fails is tried again after a pause that doubles from
// `RetrySchedule::first` up to `RetrySchedule::longest`, for as long as the
// service runs; a file that arrives meanwhile by other means ends the wait.
//
// Threads: start and stop from the service's main thread; status() from any
// thread; `on_change` runs on the download thread and must not block.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/download_models.h"

namespace kavrel {

// The pause between attempts, for downloads and for model loads alike.
struct RetrySchedule {
  std::chrono::milliseconds first{std::chrono::minutes(1)};
  std::chrono::milliseconds longest{std::chrono::hours(1)};
  // The pause after `failures` failures in a row (at least one).
  std::chrono::milliseconds after(int failures) const;
};

// Which of the two models a model file belongs to.
enum class ModelKind { text, vision };
const char* model_kind_name(ModelKind kind);  // "text", "vision"
ModelKind model_kind_of(const ModelEntry& entry);

// Where the service looks for each model file: the configured path when it
// names a file, else the file's default place (where a download puts it and
// where the README tells the user to put it by hand).
void resolve_model_paths(Config& config, const std::vector<ModelEntry>& registry = model_registry());

class ModelDownloads {
 public:
  // One file's state, as status() reports it. A missing file is `not_started`
  // until start() is called (a once-through run never calls it), then `queued`.
  enum class State { present, not_started, queued, downloading, retry_wait, disabled };
  struct FileStatus {
    ModelKind kind;
    std::string file_name;
    State state = State::present;
    std::uint64_t done = 0;   // downloading: bytes on disk
    std::uint64_t total = 0;  // downloading: expected bytes
    std::string reason;       // retry_wait: why the last attempt failed
    std::chrono::system_clock::time_point next_try{};  // retry_wait
  };

  // `config` has resolved model paths. With download_models false nothing is
  // ever fetched and the missing files are reported as `disabled`.
  ModelDownloads(const Config& config, std::vector<ModelEntry> registry = model_registry(),
                 RetrySchedule schedule = {});
  ~ModelDownloads();
  ModelDownloads(const ModelDownloads&) = delete;
  ModelDownloads& operator=(const ModelDownloads&) = delete;

  // Called after each change of state and at most twice a second while bytes arrive.
  void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }
  // Starts the thread when something is missing and downloads are allowed.
  void start(bool draw_progress_bar);
  // Ends a transfer in progress (its partial file stays) and the thread.
  void stop();
  std::vector<FileStatus> status() const;

 private:
  void run(bool draw_progress_bar);
  bool fetch(std::size_t index, bool draw_progress_bar);
  void set_state(std::size_t index, State state, const std::string& reason = {},
                 std::chrono::system_clock::time_point next_try = {});
  bool missing(std::size_t index) const;
  void changed();

  Config config_;
  std::vector<ModelEntry> registry_;
  std::vector<std::filesystem::path> destinations_;
  RetrySchedule schedule_;
  bool allowed_ = true;
  std::function<void()> on_change_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                // guarded by mutex_
  std::vector<FileStatus> files_;        // guarded by mutex_
  std::chrono::steady_clock::time_point last_report_{};  // download thread
  std::thread thread_;
};

}  // namespace kavrel
