/*
 * Keeps files waiting for a language model that is not loaded, queues them again once it is, and
 * tells the outside how each model stands. park() collects row ids per model kind, and
 * revisit_parked() moves them back into the tagging queue. Download changes and revisits end in
 * publish_model_status(), which builds the status afresh and passes it on when its text differs
 * from the last one. The command server is made here on its first start.
 */
#include "service/orchestrator.h"


#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "platform/text_paths.h"
#include "platform/this_process.h"
#include "service/orchestrator_internal.h"

namespace kavrel {

using orchestrator_internal::config_value;

// ---------------------------------------------------------------------------
// The models' arrival

void FileIndexerOrchestrator::park(std::int64_t file_id, ModelKind kind) {
  {
    // Held for the insert alone, so the database write below never blocks a thread that reads or
    // empties the sets. A row parked twice waits once, as the ids form a set.
    std::lock_guard lock(parked_mutex_);
    parked_[static_cast<int>(kind)].insert(file_id);
  }
  spdlog::debug("Row {} waits for the {} model", file_id, model_kind_name(kind));
  try {
    // The row is already in parked_, so a failed write costs only the note: revisit_parked() still
    // finds the row.
    db_->set_waiting_for(file_id, model_kind_name(kind));
  } catch (const std::exception& e) {
    spdlog::warn("Could not note which model row {} waits for: {}", file_id, e.what());
  }
}

// Takes parked_mutex_ itself, so callers ask before they lock.
std::int64_t FileIndexerOrchestrator::parked_count(ModelKind kind) const {
  std::lock_guard lock(parked_mutex_);
  return static_cast<std::int64_t>(parked_[static_cast<int>(kind)].size());
}

void FileIndexerOrchestrator::revisit_parked() {
  for (const ModelKind kind : {ModelKind::text, ModelKind::vision}) {
    // Without a waiting row, the model is not loaded just for this check.
    if (parked_count(kind) == 0) continue;
    tagger_->ensure_loaded(kind == ModelKind::text, kind == ModelKind::vision);
    const bool loaded = kind == ModelKind::text ? tagger_->is_loaded() : tagger_->is_vision_loaded();
    if (!loaded) continue;
    std::set<std::int64_t> ids;
    {
      std::lock_guard lock(parked_mutex_);
      // The swap empties the shared set in one step. A row parked after it lands in the fresh set
      // and waits for the next call, and the queueing below runs without the lock.
      ids.swap(parked_[static_cast<int>(kind)]);
    }
    spdlog::info("The {} model is ready: {} waiting files are queued for it", model_kind_name(kind), ids.size());
    for (const auto id : ids) _enqueue_tag_file(id);
  }
  // Runs even when no row was waiting, since a load may have failed or succeeded meanwhile; an
  // unchanged status goes no further.
  publish_model_status();
}

void FileIndexerOrchestrator::start_model_downloads(bool progress_bar) {
  // Registered before the start, so that the first change is not missed. The callback holds this
  // object's address, so the downloads must not report after it is gone.
  downloads_->set_on_change([this] { publish_model_status(); });
  downloads_->start(progress_bar);
  publish_model_status();
}

ModelStatus FileIndexerOrchestrator::model_status() const {
  using State = ModelDownloads::State;
  ModelStatus models = ModelStatus::array();
  // A local copy that has to outlive the loop: downloading and retrying point into it.
  const auto files = downloads_->status();
  for (const ModelKind kind : {ModelKind::text, ModelKind::vision}) {
    ModelStatus model{{"model", model_kind_name(kind)}};
    const auto loaded = tagger_->model_state(kind);
    const ModelDownloads::FileStatus* downloading = nullptr;
    const ModelDownloads::FileStatus* retrying = nullptr;
    bool queued = false;
    ModelStatus disabled = ModelStatus::array(), not_fetched = ModelStatus::array();
    for (const auto& file : files) {
      if (file.kind != kind) continue;
      if (file.state == State::downloading) downloading = &file;
      if (file.state == State::retry_wait) retrying = &file;
      if (file.state == State::queued) queued = true;
      if (file.state == State::not_started) not_fetched.push_back(file.file_name);
      if (file.state == State::disabled) disabled.push_back(file.file_name);
    }
    const auto seconds = [](std::chrono::system_clock::time_point when) {
      return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    };
    // The first match wins, from a loaded model down to one without configuration. If one file of
    // a model is downloading while another waits for a retry, the model counts as downloading.
    if (loaded.state == LLMTagger::LoadState::loaded) {
      model["state"] = "ready";
    } else if (downloading) {
      // 1234567890 bytes are shown as 1200000000. Progress within a step leaves the status text
      // unchanged, so it is not published again.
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
    } else if (!disabled.empty() || !not_fetched.empty()) {
      // One disabled file is enough for "missing", and then the disabled files alone are listed;
      // "not_downloading" needs all the outstanding ones to be merely not started.
      model["state"] = disabled.empty() ? "not_downloading" : "missing";
      model["files"] = disabled.empty() ? not_fetched : disabled;
      model["directory"] = platform::path_to_utf8(default_models_dir());
    } else if (loaded.state == LLMTagger::LoadState::failed) {
      model["state"] = "load_failed";
      model["next_try"] = seconds(loaded.next_try);
    } else if (loaded.state == LLMTagger::LoadState::not_configured) {
      model["state"] = "not_configured";
    } else {
      // Not loaded, yet no file is outstanding and no load has failed: revisit_parked() asks for
      // the load when a row waits.
      model["state"] = "ready";
    }
    models.push_back(std::move(model));
  }
  return ModelStatus{{"pid", static_cast<long long>(platform::current_process_id())}, {"models", std::move(models)}};
}

void FileIndexerOrchestrator::publish_model_status() {
  const ModelStatus status = model_status();
  const std::string text = status.dump();
  // Held through the write, so that two threads cannot publish in one order and record in the
  // other.
  std::lock_guard lock(published_mutex_);
  if (text == published_) return;
  published_ = text;
  // An empty summary is not logged, but the status is still written.
  const std::string summary = model_status_summary(status);
  if (!summary.empty()) spdlog::info("Models: {}", summary);
  write_model_status(status);
}

void FileIndexerOrchestrator::start_command_server() {
  // The port is read on the first start only. Stopping keeps the object, so a later start uses the
  // same port even if the setting has changed.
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
  // No server yet means no error, the same answer as after a successful bind.
  if (!command_server_) return std::nullopt;
  if (auto error = command_server_->bind_error())
    return fmt::format("127.0.0.1:{}: {}", command_server_->port(), *error);
  return std::nullopt;
}

}  // namespace kavrel
