/*
 * Loads and unloads the two models, decides when a failed load is due again, and supplies the
 * configured limits and the grammar for answers. The constructor settles the GPU layer count and
 * makes the first attempts; later ensure_loaded compares the files on disk with the state noted at
 * the last failure. Each loader notes that state before it starts and clears it on success, so an
 * empty note means no failure stands in the way. The models belong to one thread, while other
 * threads read the atomic flags and, under state_mutex_, the notes about attempts.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <spdlog/spdlog.h>

#include "tagger/answer_fields.h"
#include "tagger/tagger.h"
#include "tagger/text_forms.h"

namespace kavrel {

namespace {

using Record = LLMTagger::Record;
using tagging::answer_fields;
using tagging::config_int;

constexpr int kDefaultContextSize = 8192;
// An upper bound; inference_threads lowers it on smaller machines.
constexpr int kInferenceThreads = 4;
constexpr int kDefaultMaxTokens = 1024;
constexpr long kDefaultTruncateChars = 5000;

}  // namespace

// ---- construction and model life ----

LLMTagger::LLMTagger(const std::string& model_path, const std::string& vision_model_path,
                     const std::string& vision_projector_path, bool use_gpu, int gpu_layers,
                     const Config& config)
    : LLMTagger(nullptr, model_path, vision_model_path, vision_projector_path, use_gpu, gpu_layers, config) {}

// A null backend selects the llama one, which is how the other constructor reaches this one. A
// configuration that is not an object is replaced by an empty one, so the lookups fall back to
// their defaults. Failed loads do not throw from here: the loaders log them and note them for
// ensure_loaded.
LLMTagger::LLMTagger(std::shared_ptr<ModelBackend> backend, const std::string& model_path,
                     const std::string& vision_model_path, const std::string& vision_projector_path,
                     bool use_gpu, int gpu_layers, const Config& config, const GpuProbe& probe)
    : config_(config.is_object() ? config : Config::object()),
      backend_(backend ? std::move(backend) : make_llama_backend()),
      model_path_(model_path),
      vision_model_path_(vision_model_path),
      vision_projector_path_(vision_projector_path),
      use_gpu_(use_gpu),
      gpu_layers_(use_gpu ? gpu_layers : 0) {
  // Must come before the loads, which copy gpu_layers_ into their settings. A layer count given by
  // the caller skips the probe.
  if (use_gpu_ && gpu_layers_ == 0) gpu_layers_ = _auto_gpu_layers(probe);
  _load_model();
  if (vision_configured())
    _load_vision_model();
  else
    spdlog::info("No vision model configured");
}

LLMTagger::~LLMTagger() = default;

// Returns 0, meaning no layers on the GPU, when there is no probe, no GPU is found or its memory
// is below GPU_MIN_VRAM_GB. Otherwise the paths of the configured models enter the calculation,
// since they share the same memory.
int LLMTagger::_auto_gpu_layers(const GpuProbe& probe) const {
  const std::optional<GpuInfo> gpu = probe ? probe() : std::nullopt;
  if (!gpu || gpu->vram_gb < GPU_MIN_VRAM_GB) return 0;
  // An absent vision file is passed as no path rather than as an empty one.
  auto optional_path = [](const std::string& p) {
    return p.empty() ? std::nullopt : std::optional<std::filesystem::path>(p);
  };
  return auto_calc_gpu_layers(gpu->vram_gb, model_path_, optional_path(vision_model_path_),
                              optional_path(vision_projector_path_));
}

int LLMTagger::inference_threads() {
  // Four, but never more than the machine has: llama.cpp's threads wait for each other at
  // every step, and a thread without a core of its own makes every other one wait.
  const unsigned cores = std::thread::hardware_concurrency();
  // The standard library reports 0 when it cannot tell the number of cores, and then four is used.
  // Two cores give 2 threads, sixteen give 4.
  return cores == 0 ? kInferenceThreads : std::min(kInferenceThreads, static_cast<int>(cores));
}

int LLMTagger::context_size() const { return config_int(config_, "context_size", kDefaultContextSize); }
int LLMTagger::max_tokens() const { return config_int(config_, "max_tokens", kDefaultMaxTokens); }
bool LLMTagger::constrained_answers() const {
  const auto it = config_.find("constrained_answers");
  // Only a boolean false switches the grammar off; a missing key or a value of another type, such
  // as the string "false", leaves it on.
  return it == config_.end() || !it->is_boolean() || it->get<bool>();
}

AnswerGrammar LLMTagger::_answer_grammar(int max_tokens) {
  // Fitting the bounds to the budget takes milliseconds; every answer asks
  // again with the same few budgets.
  static std::mutex mutex;
  // Shared by all taggers in the process and kept until it ends, with one entry for each budget
  // asked for. The lock is held while building, so two callers cannot build the same grammar
  // twice, and the result is returned by value, copied before the lock is released.
  static std::map<int, AnswerGrammar> built;
  std::lock_guard lock(mutex);
  auto it = built.find(max_tokens);
  if (it == built.end())
    it = built.emplace(max_tokens, build_answer_grammar(answer_fields(),
                                                        static_cast<std::size_t>(std::max(0, max_tokens))))
             .first;
  return it->second;
}

// Reads settings.max_tokens, so the caller sets that first. With constrained answers off, the
// settings stay as they were.
void LLMTagger::constrain(CompletionSettings& settings) const {
  if (constrained_answers()) settings.grammar = _answer_grammar(settings.max_tokens).gbnf;
}
long LLMTagger::text_truncate_chars() const {
  const auto it = config_.find("text_truncate_chars");
  // A number such as 5000.0 or a string is not an integer here and gives the default. Zero and
  // negative values pass through and are clamped in _middle_out_truncate.
  if (it == config_.end() || !it->is_number_integer()) return kDefaultTruncateChars;
  return it->get<long>();
}

// Takes a snapshot that load_due compares as a whole, so a file that appears, disappears, or
// changes its size or modification time makes the snapshots differ. Errors are turned into fixed
// values instead of exceptions: a file that cannot be measured is always (false, 0, default time),
// so two looks at a missing file compare equal.
LLMTagger::FilesState LLMTagger::files_state(std::initializer_list<const std::string*> paths) {
  FilesState state;
  for (const std::string* path : paths) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(*path, ec);
    const bool present = !ec;
    const auto modified =
        present ? std::filesystem::last_write_time(*path, ec) : std::filesystem::file_time_type{};
    state.emplace_back(present, present ? size : 0, ec ? std::filesystem::file_time_type{} : modified);
  }
  return state;
}

// True when no failure is noted, when the files differ from those that failed, when a file was
// missing, or when the pause for this number of failures is over. The first case also covers a
// model dropped by unload_models, which therefore loads again without a wait. The steady clock
// keeps a change of the system time from stretching or shortening the pause.
bool LLMTagger::load_due(const Attempts& attempts, const FilesState& now) const {
  // A missing file is looked for again at every chance (it costs a look at
  // the disk); a file that did not load waits for the schedule or a change.
  return !attempts.failed_with || *attempts.failed_with != now || attempts.missing ||
         std::chrono::steady_clock::now() >= attempts.failed_at + retry_.after(attempts.failures);
}

// Expects the loader to have set failed_with already. A missing file resets the count, because it
// is not evidence of a broken model: after three failed loads and then a missing file, the next
// failed load counts as the first and gets the first pause again.
void LLMTagger::record_failure(Attempts& attempts, bool missing) {
  {
    std::lock_guard lock(state_mutex_);
    attempts.missing = missing;
    attempts.failures = missing ? 0 : attempts.failures + 1;
    attempts.failed_at = std::chrono::steady_clock::now();
    // Kept beside the steady time because model_state has to show a time of day, which a steady
    // clock cannot give.
    attempts.failed_at_wall = std::chrono::system_clock::now();
  }
  // Logged after the lock is released, so readers of the state do not wait for the log. Reading
  // the count without the lock is fine on this thread, the only one that writes it.
  if (!missing)
    spdlog::warn("The {} model is tried again in {} s, or at once when its file changes",
                 &attempts == &text_attempts_ ? "text" : "vision",
                 std::chrono::duration_cast<std::chrono::seconds>(retry_.after(attempts.failures)).count());
}

// Checks in order: loaded, not configured, then the noted attempts. The first two need no lock, as
// they use the atomic flags and paths that do not change after construction. A model without a
// noted failure, such as one unloaded while idle, is reported as loadable.
LLMTagger::ModelState LLMTagger::model_state(ModelKind kind) const {
  ModelState result;
  const bool text = kind == ModelKind::text;
  if (text ? is_loaded() : is_vision_loaded()) {
    result.state = LoadState::loaded;
    return result;
  }
  if (!text && !vision_configured()) {
    result.state = LoadState::not_configured;
    return result;
  }
  std::lock_guard lock(state_mutex_);
  const Attempts& attempts = text ? text_attempts_ : vision_attempts_;
  if (!attempts.failed_with) return result;
  result.state = attempts.missing ? LoadState::missing : LoadState::failed;
  result.next_try = attempts.failed_at_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                  retry_.after(attempts.failures));
  return result;
}

void LLMTagger::_load_model() {
  // Taken before the attempt, so a file replaced during the load is tried again.
  {
    std::lock_guard lock(state_mutex_);
    text_attempts_.failed_with = files_state({&model_path_});
  }
  std::error_code ec;
  if (!std::filesystem::exists(model_path_, ec)) {
    // Reported when the file goes missing, not at each later look: load_due lets a missing file
    // through every time, so the error would otherwise repeat with each ensure_loaded.
    if (!text_attempts_.missing || text_attempts_.failures > 0)
      spdlog::error("Model file not found: {}", model_path_);
    record_failure(text_attempts_, true);
    return;
  }
  spdlog::info("Loading text model from {}", model_path_);
  spdlog::info("GPU: {}, Layers: {}", use_gpu_ ? "True" : "False", gpu_layers_);
  TextModelSettings settings;
  settings.model_path = model_path_;
  settings.context_size = context_size();
  settings.gpu_layers = gpu_layers_;
  settings.threads = inference_threads();
  try {
    model_ = backend_->load_text_model(settings);
    // Set after model_ is in place, so another thread never sees the flag before the load is
    // finished. A backend that returns null without throwing counts as a failure and falls through
    // to record_failure, as an exception does.
    text_loaded_ = model_ != nullptr;
    if (model_) {
      std::lock_guard lock(state_mutex_);
      // Clears the note made at the start, along with the failure count, so the next load after an
      // unload is due at once.
      text_attempts_ = {};
      spdlog::info("Text model loaded successfully");
      return;
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to load text model: {}", e.what());
  }
  record_failure(text_attempts_, false);
}

// Follows the same steps as _load_model but needs two files. Both are in the snapshot, so
// replacing either the model or the projector makes a failed load due again.
void LLMTagger::_load_vision_model() {
  {
    std::lock_guard lock(state_mutex_);
    vision_attempts_.failed_with = files_state({&vision_model_path_, &vision_projector_path_});
  }
  // Read before record_failure changes these fields; it keeps a file that stays missing from being
  // reported again.
  const bool report = !vision_attempts_.missing || vision_attempts_.failures > 0;
  std::error_code ec;
  if (vision_model_path_.empty() || !std::filesystem::exists(vision_model_path_, ec)) {
    if (report)
      spdlog::error("Vision model file not found: {}", vision_model_path_.empty() ? "None" : vision_model_path_);
    record_failure(vision_attempts_, true);
    return;
  }
  if (vision_projector_path_.empty() || !std::filesystem::exists(vision_projector_path_, ec)) {
    if (report)
      spdlog::error("Vision projector file not found: {}",
                    vision_projector_path_.empty() ? "None" : vision_projector_path_);
    record_failure(vision_attempts_, true);
    return;
  }
  spdlog::info("Loading vision model from {}", vision_model_path_);
  spdlog::info("Loading vision projector from {}", vision_projector_path_);
  spdlog::info("GPU: {}, Layers: {}", use_gpu_ ? "True" : "False", gpu_layers_);
  VisionModelSettings settings;
  settings.model_path = vision_model_path_;
  settings.projector_path = vision_projector_path_;
  settings.gpu_layers = gpu_layers_;
  settings.threads = inference_threads();
  try {
    vision_model_ = backend_->load_vision_model(settings);
    vision_loaded_ = vision_model_ != nullptr;
    if (vision_model_) {
      std::lock_guard lock(state_mutex_);
      vision_attempts_ = {};
      spdlog::info("Vision model loaded successfully");
      return;
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to load vision model: {}", e.what());
  }
  record_failure(vision_attempts_, false);
}

// Leaves the noted attempts alone: a model that was loaded has none, so ensure_loaded can bring it
// back immediately.
void LLMTagger::unload_models() {
  if (!model_ && !vision_model_) return;
  if (model_) {
    spdlog::info("Unloading text model (idle)");
    // The flag drops before the memory is freed, so other threads stop reporting the model as
    // loaded before it is gone.
    text_loaded_ = false;
    model_.reset();
  }
  if (vision_model_) {
    spdlog::info("Unloading vision model (idle)");
    vision_loaded_ = false;
    vision_model_.reset();
  }
#if defined(__GLIBC__)
  // Hand freed heap pages back now rather than at some later allocation.
  malloc_trim(0);
#endif
}

void LLMTagger::ensure_loaded(bool text, bool vision) {
  // The order of the conditions matters for cost: the disk is looked at only when the model is
  // wanted and absent, so calling this before each task is cheap while the models are loaded.
  if (text && !model_ && load_due(text_attempts_, files_state({&model_path_}))) _load_model();
  if (vision && vision_configured() && !vision_model_ &&
      load_due(vision_attempts_, files_state({&vision_model_path_, &vision_projector_path_})))
    _load_vision_model();
}

// Reads just the atomic flags and members fixed at construction, so it needs no lock and may run
// during a load. Empty paths are shown as null.
Record LLMTagger::get_model_info() const {
  Record info = Record::object();
  info["text_model_loaded"] = is_loaded();
  info["vision_model_loaded"] = is_vision_loaded();
  info["text_model_path"] = model_path_.empty() ? Record(nullptr) : Record(model_path_);
  info["vision_model_path"] = vision_model_path_.empty() ? Record(nullptr) : Record(vision_model_path_);
  info["use_gpu"] = use_gpu_;
  info["gpu_layers"] = gpu_layers_;
  const auto it = config_.find("context_size");
  // Shows the configured value as it was written, whatever its type, or 8192 when the key is
  // absent.
  info["context_size"] = it != config_.end() ? Record(*it) : Record(kDefaultContextSize);
  return info;
}

}  // namespace kavrel
