/*
 * Passes the state of the models between processes through one JSON file and turns it into text
 * for display. The writer replaces the file atomically; the reader checks the record's shape and
 * that the recorded process is alive before returning it. Both formatting functions send each
 * model through line_of, one returning all the lines and the other joining those of models that
 * are not ready. They check types again, since their argument need not come from the reader.
 */
#include "store/model_status.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "platform/process_alive.h"
#include "store/config_loader.h"

namespace kavrel {

namespace fs = std::filesystem;

fs::path model_status_path() { return get_runtime_base_dir() / "kavrel_model_status.json"; }

void write_model_status(const ModelStatus& status) noexcept {
  try {
    // Building the path and dumping the JSON can throw as well as the write, so all three sit
    // inside the try of this noexcept function.
    write_file_atomically(model_status_path(), status.dump());
  } catch (const std::exception&) {
    // The status is a courtesy to the other programs; indexing goes on without it.
  }
}

std::optional<ModelStatus> read_model_status() noexcept {
  try {
    std::ifstream in(model_status_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text parses to a discarded value, which fails the
    // is_object test below instead of throwing.
    ModelStatus status = ModelStatus::parse(text.str(), nullptr, false);
    if (!status.is_object() || !status.contains("pid") || !status["pid"].is_number_integer() ||
        !status.contains("models") || !status["models"].is_array())
      return std::nullopt;
    const auto pid = status["pid"].get<long long>();
    // A file left behind by a service that has ended still parses, so its pid decides whether the
    // record counts.
    if (!platform::process_is_running(pid)) return std::nullopt;
    return status;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

std::string gigabytes(const ModelStatus& value) {
  const double bytes = value.is_number() ? value.get<double>() : 0.0;
  // Decimal gigabytes with one digit: 1234000000 bytes gives "1.2". A value that is not a number
  // shows as "0.0".
  return fmt::format("{:.1f}", bytes / 1e9);
}

std::string text_of(const ModelStatus& model, const char* key) {
  const auto it = model.find(key);
  return it != model.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "in 10 min", "in 40 s", "now".
std::string next_try_text(const ModelStatus& model, std::chrono::system_clock::time_point now) {
  const auto it = model.find("next_try");
  if (it == model.end() || !it->is_number()) return "soon";
  // next_try is in epoch seconds, so the difference is the wait in seconds, negative once the time
  // has passed; that case also reads "now".
  const double left = it->get<double>() - std::chrono::duration<double>(now.time_since_epoch()).count();
  if (left < 1) return "now";
  // Rounding up keeps the text from promising too early a try: 12.3 s left gives "in 13 s", and 61
  // s left gives "in 2 min" below.
  if (left < 60) return fmt::format("in {} s", static_cast<long long>(std::ceil(left)));
  return fmt::format("in {} min", static_cast<long long>(std::ceil(left / 60)));
}

std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string line_of(const ModelStatus& model, std::chrono::system_clock::time_point now) {
  const std::string kind = text_of(model, "model") + " model";
  const std::string state = text_of(model, "state");
  if (state == "ready") return capitalised(kind) + ": ready";
  if (state == "downloading")
    return fmt::format("Downloading the {}: {} of {} GB", kind, gigabytes(model.value("done", ModelStatus(0))),
                       gigabytes(model.value("total", ModelStatus(0))));
  if (state == "download_queued") return capitalised(kind) + ": download queued";
  if (state == "download_retry")
    return fmt::format("{} not downloaded yet: {}; next try {}", capitalised(kind), text_of(model, "reason"),
                       next_try_text(model, now));
  if (state == "missing" || state == "not_downloading") {
    std::string files;
    if (model.contains("files") && model["files"].is_array())
      for (const auto& file : model["files"])
        if (file.is_string()) files += (files.empty() ? "" : " and ") + file.get<std::string>();
    return fmt::format("{} missing ({}): put {} in {}", capitalised(kind),
                       state == "missing" ? "downloads are off" : "this run does not download it", files,
                       text_of(model, "directory"));
  }
  if (state == "load_failed")
    return fmt::format("{} could not be loaded; next try {}", capitalised(kind), next_try_text(model, now));
  if (state == "not_configured") return capitalised(kind) + ": not configured";
  // A state not handled above is shown as it stands, so a new one still yields a line.
  return capitalised(kind) + ": " + state;
}

}  // namespace

std::vector<std::string> model_status_lines(const ModelStatus& status, std::chrono::system_clock::time_point now) {
  std::vector<std::string> lines;
  if (!status.is_object() || !status.contains("models") || !status["models"].is_array()) return lines;
  for (const auto& model : status["models"])
    if (model.is_object()) lines.push_back(line_of(model, now));
  return lines;
}

std::string model_status_summary(const ModelStatus& status, std::chrono::system_clock::time_point now) {
  if (!status.is_object() || !status.contains("models") || !status["models"].is_array()) return {};
  // Holds pointers into status, which stay valid because status is const and outlives the loop.
  // The merged sentence below needs exactly two waiting models and no other unfinished one, so
  // that no line is dropped; its time is that of the first model.
  std::vector<const ModelStatus*> waiting;
  std::vector<std::string> lines;
  for (const auto& model : status["models"]) {
    if (!model.is_object() || text_of(model, "state") == "ready") continue;
    if (text_of(model, "state") == "download_retry") waiting.push_back(&model);
    lines.push_back(line_of(model, now));
  }
  // Both downloads wait for the same thing: said once.
  if (waiting.size() == 2 && lines.size() == 2 && text_of(*waiting[0], "reason") == text_of(*waiting[1], "reason"))
    return fmt::format("Models not downloaded yet: {}; next try {}", text_of(*waiting[0], "reason"),
                       next_try_text(*waiting[0], now));
  std::string summary;
  for (const auto& line : lines) summary += (summary.empty() ? "" : "; ") + line;
  return summary;
}

}  // namespace kavrel
