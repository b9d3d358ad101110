#pragma once
// LLMTagger: the service's two local models (text and vision) and the tag
// metadata record they produce.
//
// Errors: construction leaves a model that cannot be loaded absent (logged).
// tag_text_file and tag_image throw ModelUnavailableError when the model
// they need is not loaded (the file is to wait for it); otherwise they return
// a complete tag metadata record, a fallback one whose summary names the
// problem when anything went wrong.
//
// Threads: the models are used, loaded, unloaded and reloaded only by the
// thread that built the tagger and, after that, by the indexing worker.
// is_loaded, is_vision_loaded and get_model_info may be called from any thread
// at any time; they report the state just before or just after a change.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/gpu_utils.h"
#include "extract/raster.h"
#include "models/model_downloads.h"
#include "platform/quiet_stderr.h"
#include "store/config_loader.h"
#include "tagger/llama_backend.h"
#include "tagger/answer_grammar.h"

namespace kavrel {

// The model a file needs is not loaded: the file waits for it.
class ModelUnavailableError : public std::runtime_error {
 public:
  explicit ModelUnavailableError(ModelKind kind)
      : std::runtime_error(std::string("the ") + model_kind_name(kind) + " model is not loaded"), kind_(kind) {}
  ModelKind kind() const noexcept { return kind_; }

 private:
  ModelKind kind_;
};

class LLMTagger {
 public:
  using Record = nlohmann::ordered_json;

  static constexpr int MAX_ARRAY_ITEMS = 30;

  // An empty vision path means "absent". gpu_layers is forced to 0 when
  // use_gpu is false and decided automatically when use_gpu is true and
  // gpu_layers is 0. Loads the text model, then the vision model when both
  // vision paths are present.
  explicit LLMTagger(const std::string& model_path, const std::string& vision_model_path = "",
                     const std::string& vision_projector_path = "", bool use_gpu = false, int gpu_layers = 0,
                     const Config& config = Config::object());
  // The same with another model backend (tests script the answers with it)
  // and, for the automatic layer count, another GPU probe.
  LLMTagger(std::shared_ptr<ModelBackend> backend, const std::string& model_path,
            const std::string& vision_model_path = "", const std::string& vision_projector_path = "",
            bool use_gpu = false, int gpu_layers = 0, const Config& config = Config::object(),
            const GpuProbe& probe = detect_gpu);
  ~LLMTagger();
  LLMTagger(const LLMTagger&) = delete;
  LLMTagger& operator=(const LLMTagger&) = delete;

  // Tag metadata record for a file's extracted text (may be empty).
  Record tag_text_file(const std::string& file_path, const std::string& extracted_text);
  // Tag metadata record for a picture, described by the vision model. The
  // picture was decoded elsewhere (the extraction worker): the model is
  // shown its rasters; picture.error, when there are none, becomes the
  // record's summary.
  Record tag_image(const std::string& file_path, const VisionPicture& picture);

  bool is_loaded() const noexcept { return text_loaded_.load(); }
  bool is_vision_loaded() const noexcept { return vision_loaded_.load(); }
  // Drops both models with all their memory; nothing happens when neither is loaded.
  void unload_models();
  // Loads again whatever is absent of the models asked for (the vision model
  // only when both its paths are set). A model whose last load failed is
  // tried again once its files' size or modification time has changed, or
  // once the retry schedule's pause since the failure has passed, so a
  // missing or broken file is neither reported before every task nor given up.
  void ensure_loaded(bool text = true, bool vision = true);
  // The pause between load attempts of a model that failed (tests shorten it).
  // Set before the worker starts.
  void set_retry_schedule(RetrySchedule schedule) { retry_ = schedule; }

  // Where a model stands, for the status the service shows.
  enum class LoadState { loaded, loadable, missing, failed, not_configured };
  struct ModelState {
    LoadState state = LoadState::loadable;
    std::chrono::system_clock::time_point next_try{};  // failed: the next attempt
  };
  ModelState model_state(ModelKind kind) const;
  // text_model_loaded, vision_model_loaded, text_model_path, vision_model_path,
  // use_gpu, gpu_layers, context_size (in this order).
  Record get_model_info() const;

  int gpu_layers() const noexcept { return gpu_layers_; }
  bool use_gpu() const noexcept { return use_gpu_; }
  const Config& config() const noexcept { return config_; }

  // The default record; every fallback starts from a fresh copy.
  static const Record& DEFAULT_RESPONSE();

  // Steps of tagging, public so that they can be checked one by one.
  std::string _build_prompt(const std::string& file_path, const std::string& extracted_text) const;
  static std::string _build_vision_prompt(const std::string& image_path);
  static std::string _middle_out_truncate(const std::string& text, long max_chars);
  static std::string _clean_json_string(const std::string& json_str);
  static std::string _balance_braces(const std::string& answer);
  // The grammar that holds an answer of at most max_tokens tokens to the record's shape.
  static AnswerGrammar _answer_grammar(int max_tokens);
  // Throws only for failures other than a syntax error in the answer.
  Record _parse_response(const std::string& response_text, const std::string& file_path,
                         bool is_image = false) const;

  // Points descriptor 2 at the null device for the guard's life; does
  // nothing when there is no usable descriptor 2. Never throws.
  using StderrSilencer = platform::QuietStderr;
  static std::unique_ptr<StderrSilencer> _suppress_stderr() { return std::make_unique<StderrSilencer>(); }

 private:
  int _auto_gpu_layers(const GpuProbe& probe) const;
  void _load_model();
  void _load_vision_model();
  bool vision_configured() const noexcept {
    return !vision_model_path_.empty() && !vision_projector_path_.empty();
  }
  int context_size() const;
  static int inference_threads();
  int max_tokens() const;
  long text_truncate_chars() const;
  // Configuration key "constrained_answers" (default true): answers held to the record's grammar.
  bool constrained_answers() const;
  void constrain(CompletionSettings& settings) const;

  // Existence, size and modification time of a model's files.
  using FilesState = std::vector<std::tuple<bool, std::uintmax_t, std::filesystem::file_time_type>>;
  static FilesState files_state(std::initializer_list<const std::string*> paths);

  Config config_;
  std::shared_ptr<ModelBackend> backend_;
  std::string model_path_;
  std::string vision_model_path_;      // empty: absent
  std::string vision_projector_path_;  // empty: absent
  bool use_gpu_ = false;
  int gpu_layers_ = 0;
  // Owned by the indexing worker (the constructing thread before it starts).
  std::unique_ptr<TextModel> model_;
  std::unique_ptr<VisionModel> vision_model_;
  // Mirrors of "model_ / vision_model_ present" for readers on other threads.
  std::atomic<bool> text_loaded_{false};
  std::atomic<bool> vision_loaded_{false};
  // A model's failed loads: the files as they were when a load last failed
  // (none after a success), the failures in a row and when to try again.
  // Written by the thread that owns the models, under state_mutex_.
  struct Attempts {
    std::optional<FilesState> failed_with;
    bool missing = false;
    int failures = 0;
    std::chrono::steady_clock::time_point failed_at{};
    std::chrono::system_clock::time_point failed_at_wall{};
  };
  bool load_due(const Attempts& attempts, const FilesState& now) const;
  void record_failure(Attempts& attempts, bool missing);
  RetrySchedule retry_;
  mutable std::mutex state_mutex_;
  Attempts text_attempts_;
  Attempts vision_attempts_;
};

}  // namespace kavrel
