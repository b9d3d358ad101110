#pragma once
// What the running service says about its two models, for everyone who shows
// it: the tray, the command channel's STATS, `kavrelcli --stats` and the
// search window's status bar. The service keeps it in a small JSON file in
// the runtime directory (rewritten whole on every change); the window and a
// direct --stats run read that file and trust it only while the service that
// wrote it still runs.
//
// The record: {"pid": N, "models": [M, ...]}, one M per model:
//   model      "text" | "vision"
//   state      "ready" | "downloading" | "download_queued" | "download_retry"
//              | "missing" | "load_failed" | "not_configured"
//   done, total       downloading: bytes
//   reason            download_retry: why the last attempt failed
//   next_try          download_retry, load_failed: seconds since the epoch
//   files, directory  missing: the file names to place and where
//
// Errors: writing and reading never throw; a record that cannot be read is absent.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavrel {

using ModelStatus = nlohmann::ordered_json;

std::filesystem::path model_status_path();
void write_model_status(const ModelStatus& status) noexcept;
// The record of a service that still runs, or nothing.
std::optional<ModelStatus> read_model_status() noexcept;

// One line per model: "Downloading the text model: 1.2 of 2.4 GB".
std::vector<std::string> model_status_lines(const ModelStatus& status,
                                            std::chrono::system_clock::time_point now =
                                                std::chrono::system_clock::now());
// One line for the whole, empty when both models are ready: "Models not
// downloaded yet: no network; next try in 10 min".
std::string model_status_summary(const ModelStatus& status,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kavrel
