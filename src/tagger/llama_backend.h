#pragma once
// The model interface of the tagger: the only place that speaks to llama.cpp.
//
// Contract:
// - A ModelBackend loads models; a load either returns a resident model or
//   throws ModelError with a message fit for the log. Nothing is half-loaded.
// - A model owns everything llama.cpp allocated for it (weights, context,
//   sampler, projector). Destroying the object releases all of it at once, so
//   RAM and GPU memory return to the system immediately.
// - complete() and chat() return the generated text without the stop text and
//   without the prompt; they throw ModelError when the call cannot run (for
//   example a prompt longer than the context). Each call starts from an empty
//   KV cache, so calls never see each other's text.
// - A completion with a grammar (GBNF text, root rule "root") only ever
//   produces text that the grammar allows; the answer ends when the grammar is
//   complete, at max_tokens, or at a stop text, whichever comes first.
// - Models are used by one thread at a time (the indexing worker); a backend
//   object itself may be shared.
// A build configured with KAVREL_WITH_LLAMA=OFF gets a backend whose loads
// always throw, and the tagger reports its models as not loaded.

#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "extract/raster.h"

namespace kavrel {

class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sampling settings of one completion; an unset value means llama.cpp's default.
struct CompletionSettings {
  int max_tokens = 1024;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::vector<std::string> stop;  // generation ends before the first of these texts
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  // Once a stop is requested here, the call gives up (llama.cpp's abort
  // callback ends a running evaluation) and throws ModelError.
  std::stop_token cancel;
  std::string grammar;  // GBNF with a rule "root"; empty: unconstrained
};

// Where the time of the last completion went (tokens and wall-clock milliseconds).
struct CompletionStats {
  int prompt_tokens = 0;
  double prompt_ms = 0;
  int generated_tokens = 0;
  double generation_ms = 0;  // sampling included
};

struct TextModelSettings {
  std::string model_path;
  int context_size = 8192;
  int threads = 4;
  int gpu_layers = 0;
  bool use_mmap = true;
  bool use_mlock = false;
  bool library_log = false;
};

struct VisionModelSettings {
  std::string model_path;
  std::string projector_path;
  int context_size = 8192;
  int threads = 4;
  int gpu_layers = 0;
  bool library_log = false;
  bool projector_log = false;
};

// One part of a chat message: text, or a picture given as its raster
// (raster.h), which is handed to the projector as it is: nothing in this
// process decodes a picture format.
struct ChatPart {
  enum class Kind { text, raster };
  Kind kind = Kind::text;
  std::string value;  // the text
  RgbImage raster;    // the picture
};

// The projector's check of a raster part: throws ModelError unless it holds
// exactly width x height x 3 bytes (a short raster would be read past its
// end). Every vision model calls it before the pixels go anywhere.
void check_raster(const ChatPart& part);

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::vector<ChatPart> parts;
};

class TextModel {
 public:
  virtual ~TextModel() = default;
  // Plain completion: no chat template, no system message.
  virtual std::string complete(const std::string& prompt, const CompletionSettings& settings) = 0;
  virtual CompletionStats last_stats() const { return {}; }
};

class VisionModel {
 public:
  virtual ~VisionModel() = default;
  // Chat completion in the model's own chat format, images embedded where
  // their parts stand.
  virtual std::string chat(const std::vector<ChatMessage>& messages, const CompletionSettings& settings) = 0;
  virtual CompletionStats last_stats() const { return {}; }
};

class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  virtual std::unique_ptr<TextModel> load_text_model(const TextModelSettings& settings) = 0;
  virtual std::unique_ptr<VisionModel> load_vision_model(const VisionModelSettings& settings) = 0;
};

// The llama.cpp backend (or, in a build without it, one that cannot load).
std::shared_ptr<ModelBackend> make_llama_backend();

// Whether this build can run models at all.
bool llama_backend_available();

}  // namespace kavrel
