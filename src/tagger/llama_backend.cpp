#include "tagger/llama_backend.h"

#ifdef KAVREL_HAVE_LLAMA

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string_view>

#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>
#include <spdlog/spdlog.h>

#ifdef KAVREL_HAVE_VULKAN
#include "tagger/vulkan_loader.h"
#endif

namespace kavrel {

namespace {

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
struct MtmdFree {
  void operator()(mtmd_context* m) const { mtmd_free(m); }
};
struct BitmapFree {
  void operator()(mtmd_bitmap* b) const { mtmd_bitmap_free(b); }
};
struct ChunksFree {
  void operator()(mtmd_input_chunks* c) const { mtmd_input_chunks_free(c); }
};
using ModelPtr = std::unique_ptr<llama_model, ModelFree>;
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;
using MtmdPtr = std::unique_ptr<mtmd_context, MtmdFree>;
using BitmapPtr = std::unique_ptr<mtmd_bitmap, BitmapFree>;
using ChunksPtr = std::unique_ptr<mtmd_input_chunks, ChunksFree>;
using Clock = std::chrono::steady_clock;

// Sampling values the binding has always used where a call sets none.
constexpr int kTopK = 40;
constexpr float kMinP = 0.05f;
constexpr float kDefaultTemperature = 0.8f;
constexpr float kDefaultTopP = 0.95f;
constexpr int32_t kPenaltyWindow = 64;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void quiet_log(ggml_log_level, const char*, void*) {}

void init_library(bool library_log) {
  // The log setting is process-wide; the last model loaded decides it. Set
  // first, so that it holds for the backends' start-up lines too.
  if (library_log)
    llama_log_set(nullptr, nullptr);
  else
    llama_log_set(quiet_log, nullptr);
  static std::once_flag once;
  std::call_once(once, [] { llama_backend_init(); });
}

llama_load_mode load_mode(bool use_mmap, bool use_mlock) {
  if (use_mmap) return use_mlock ? LLAMA_LOAD_MODE_MMAP_MLOCK : LLAMA_LOAD_MODE_MMAP;
  return use_mlock ? LLAMA_LOAD_MODE_MLOCK : LLAMA_LOAD_MODE_NONE;
}

// The device that takes the offloaded layers: a GPU before an integrated one,
// then the one with more memory, as the start-up detection ranks them. One
// device only, because the layer count was sized for one.
ggml_backend_dev_t offload_device() {
  ggml_backend_dev_t best = nullptr;
  bool best_discrete = false;
  std::size_t best_memory = 0;
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(dev);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    const bool discrete = type == GGML_BACKEND_DEVICE_TYPE_GPU;
    std::size_t free = 0, total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    if (!best || (discrete && !best_discrete) || (discrete == best_discrete && total > best_memory)) {
      best = dev;
      best_discrete = discrete;
      best_memory = total;
    }
  }
  return best;
}

std::string device_label(ggml_backend_dev_t dev) {
  return std::string(ggml_backend_dev_name(dev)) + " (" + ggml_backend_dev_description(dev) + ")";
}

// Why layers asked of the GPU stay on the CPU although nothing failed.
std::string no_device_reason() {
#ifdef KAVREL_HAVE_VULKAN
  return vulkan_loader_present() ? "no usable Vulkan device" : "no Vulkan loader on this system";
#else
  return "this build has no GPU backend";
#endif
}

// Where the layers of a loaded model are. llama.cpp counts the output layer as
// one more layer and offloads the last `gpu_layers` of them.
void log_placement(const char* what, const llama_model* model, int asked, ggml_backend_dev_t dev) {
  const int total = llama_model_n_layer(model) + 1;
  const int on_device = !dev ? 0 : asked < 0 ? total : std::min(asked, total);
  if (on_device > 0) {
    spdlog::info("{}: {} of {} layers on {}, {} on the CPU", what, on_device, total, device_label(dev),
                 total - on_device);
  } else if (asked != 0 && !dev) {
    spdlog::info("{}: all {} layers on the CPU ({} layers asked of the GPU: {})", what, total, asked,
                 no_device_reason());
  } else {
    spdlog::info("{}: all {} layers on the CPU", what, total);
  }
}

ModelPtr load_model(const std::string& path, int gpu_layers, ggml_backend_dev_t dev,
                    std::optional<llama_load_mode> mode) {
  llama_model_params params = llama_model_default_params();
  // Naming the device (or none) keeps llama.cpp from choosing others on its own.
  ggml_backend_dev_t devices[] = {dev, nullptr};
  params.devices = devices;
  params.n_gpu_layers = dev ? gpu_layers : 0;
  if (mode) params.load_mode = *mode;
  ModelPtr model(llama_model_load_from_file(path.c_str(), params));
  if (!model) throw ModelError("llama.cpp could not load the model " + path);
  return model;
}

// Runs `load` on the offload device when layers are asked of it; when that
// fails, once more with everything on the CPU after one warning. A load that
// fails on the CPU as well reports the CPU's error.
template <typename Load>
auto load_with_fallback(const char* what, const std::string& path, int gpu_layers, Load&& load) {
  ggml_backend_dev_t dev = gpu_layers != 0 ? offload_device() : nullptr;
  if (dev) {
    try {
      return load(dev);
    } catch (const ModelError& e) {
      spdlog::warn("{}: loading {} with {} layers on {} failed ({}); it runs on the CPU instead", what, path,
                   gpu_layers, device_label(dev), e.what());
    }
  }
  return load(nullptr);
}

ContextPtr make_context(llama_model* model, int context_size, int threads) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = static_cast<uint32_t>(std::max(0, context_size));
  params.n_threads = threads;
  params.n_threads_batch = threads;
  params.no_perf = true;
  ContextPtr ctx(llama_init_from_model(model, params));
  if (!ctx)
    throw ModelError("llama.cpp could not create a context of " + std::to_string(context_size) + " tokens");
  return ctx;
}

SamplerPtr make_chain(const llama_vocab* vocab, const CompletionSettings& s) {
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  const float freq = s.frequency_penalty.value_or(0.0f);
  const float presence = s.presence_penalty.value_or(0.0f);
  if (freq != 0.0f || presence != 0.0f)
    llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab),
                                                                      kPenaltyWindow, 1.0f, freq, presence));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(kTopK));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(s.top_p.value_or(kDefaultTopP), 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(kMinP, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(s.temperature.value_or(kDefaultTemperature)));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

SamplerPtr make_grammar(const llama_vocab* vocab, const std::string& grammar) {
  if (grammar.empty()) return nullptr;
  SamplerPtr sampler(llama_sampler_init_grammar(vocab, grammar.c_str(), "root"));
  if (!sampler) throw ModelError("llama.cpp could not read the answer grammar");
  return sampler;
}

// Picks the next token: the sampling chain alone first, and only when its
// choice breaks the grammar, again with the grammar applied to every
// candidate. Checking one token is far cheaper than masking the vocabulary,
// and most choices of a model that follows the prompt already fit.
class TokenPicker {
 public:
  TokenPicker(const llama_vocab* vocab, const CompletionSettings& settings)
      : chain_(make_chain(vocab, settings)),
        grammar_(make_grammar(vocab, settings.grammar)),
        n_vocab_(llama_vocab_n_tokens(vocab)) {}

  llama_token pick(llama_context* ctx) {
    const float* logits = llama_get_logits_ith(ctx, -1);
    if (!logits) throw ModelError("llama.cpp returned no logits");
    llama_token token = choose(logits, false);
    if (grammar_ && !fits(token)) token = choose(logits, true);
    return token;
  }

  // Called for every token that becomes part of the answer.
  void accept(llama_token token) {
    llama_sampler_accept(chain_.get(), token);
    if (grammar_) llama_sampler_accept(grammar_.get(), token);
  }

 private:
  llama_token choose(const float* logits, bool with_grammar) {
    candidates_.resize(static_cast<std::size_t>(n_vocab_));
    for (llama_token id = 0; id < n_vocab_; ++id)
      candidates_[static_cast<std::size_t>(id)] = {id, logits[id], 0.0f};
    llama_token_data_array array{candidates_.data(), candidates_.size(), -1, false};
    if (with_grammar) llama_sampler_apply(grammar_.get(), &array);
    llama_sampler_apply(chain_.get(), &array);
    if (array.selected < 0 || static_cast<std::size_t>(array.selected) >= array.size)
      throw ModelError("the sampler chose no token");
    return array.data[array.selected].id;
  }

  bool fits(llama_token token) {
    llama_token_data single{token, 1.0f, 0.0f};
    llama_token_data_array array{&single, 1, -1, false};
    llama_sampler_apply(grammar_.get(), &array);
    return !std::isinf(single.logit);
  }

  SamplerPtr chain_;
  SamplerPtr grammar_;
  int32_t n_vocab_;
  std::vector<llama_token_data> candidates_;
};

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool parse_special) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw ModelError("prompt too long to tokenize");
  const auto length = static_cast<int32_t>(text.size());
  int32_t n = llama_tokenize(vocab, text.data(), length, nullptr, 0, true, parse_special);
  if (n == INT32_MIN) throw ModelError("prompt too long to tokenize");
  std::vector<llama_token> tokens(static_cast<std::size_t>(n < 0 ? -static_cast<int64_t>(n) : n));
  n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), true,
                     parse_special);
  if (n < 0) throw ModelError("prompt could not be tokenized");
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

std::string piece(const llama_vocab* vocab, llama_token token) {
  std::string out(64, '\0');
  int32_t n = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, false);
  if (n < 0) {
    out.resize(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, false);
  }
  out.resize(static_cast<std::size_t>(std::max(0, n)));
  return out;
}

void check_fits(std::size_t prompt_tokens, llama_context* ctx) {
  const auto n_ctx = static_cast<std::size_t>(llama_n_ctx(ctx));
  if (prompt_tokens + 1 > n_ctx)
    throw ModelError("prompt of " + std::to_string(prompt_tokens) + " tokens does not fit the context of " +
                     std::to_string(n_ctx) + " tokens");
}

// Samples after the evaluated prompt until the token limit, an
// end-of-generation token, the end of the context or a stop text.
std::string generate(llama_context* ctx, const llama_vocab* vocab, std::size_t n_past,
                     const CompletionSettings& settings, CompletionStats& stats) {
  const auto start = Clock::now();
  TokenPicker picker(vocab, settings);
  const auto n_ctx = static_cast<std::size_t>(llama_n_ctx(ctx));
  std::size_t longest_stop = 0;
  for (const auto& s : settings.stop) longest_stop = std::max(longest_stop, s.size());
  std::string out;
  for (int i = 0; i < settings.max_tokens && n_past < n_ctx; ++i) {
    if (settings.cancel.stop_requested()) throw ModelError("generation cancelled");
    llama_token token = picker.pick(ctx);
    if (llama_vocab_is_eog(vocab, token)) break;
    picker.accept(token);
    ++stats.generated_tokens;
    const std::string text = piece(vocab, token);
    const std::size_t search_from = out.size() > longest_stop ? out.size() - longest_stop : 0;
    out += text;
    std::size_t cut = std::string::npos;
    for (const auto& stop : settings.stop) {
      if (stop.empty()) continue;
      cut = std::min(cut, out.find(stop, search_from));
    }
    if (cut != std::string::npos) {
      out.resize(cut);
      break;
    }
    if (i + 1 == settings.max_tokens) break;  // no logits needed after the last token
    if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0)
      throw ModelError("llama_decode failed while generating");
    ++n_past;
  }
  stats.generation_ms = ms_since(start);
  return out;
}

void clear_memory(llama_context* ctx) { llama_memory_clear(llama_get_memory(ctx), true); }

// For one call: a stop request aborts the evaluation that runs at that
// moment (llama.cpp asks the callback from its compute threads).
class AbortOnStop {
 public:
  AbortOnStop(llama_context* ctx, const std::stop_token& stop) : ctx_(ctx) {
    llama_set_abort_callback(
        ctx_, [](void* data) { return static_cast<const std::stop_token*>(data)->stop_requested(); },
        const_cast<std::stop_token*>(&stop));
  }
  ~AbortOnStop() { llama_set_abort_callback(ctx_, nullptr, nullptr); }
  AbortOnStop(const AbortOnStop&) = delete;
  AbortOnStop& operator=(const AbortOnStop&) = delete;

 private:
  llama_context* ctx_;
};

class LlamaTextModel final : public TextModel {
 public:
  explicit LlamaTextModel(const TextModelSettings& s) {
    load_with_fallback("text model", s.model_path, s.gpu_layers, [&](ggml_backend_dev_t dev) {
      // The context too may run out of device memory; either failure sends both to the CPU.
      ctx_.reset();
      model_ = load_model(s.model_path, s.gpu_layers, dev, load_mode(s.use_mmap, s.use_mlock));
      ctx_ = make_context(model_.get(), s.context_size, s.threads);
      log_placement("text model", model_.get(), s.gpu_layers, dev);
      return 0;
    });
  }

  std::string complete(const std::string& prompt, const CompletionSettings& settings) override {
    stats_ = {};
    const auto start = Clock::now();
    const llama_vocab* vocab = llama_model_get_vocab(model_.get());
    clear_memory(ctx_.get());
    const AbortOnStop abort_on_stop(ctx_.get(), settings.cancel);
    // Special-token text inside a document must stay text.
    std::vector<llama_token> tokens = tokenize(vocab, prompt, false);
    if (tokens.empty()) throw ModelError("the prompt holds no tokens");
    check_fits(tokens.size(), ctx_.get());
    const auto n_batch = static_cast<std::size_t>(llama_n_batch(ctx_.get()));
    for (std::size_t i = 0; i < tokens.size(); i += n_batch) {
      const auto n = static_cast<int32_t>(std::min(n_batch, tokens.size() - i));
      if (llama_decode(ctx_.get(), llama_batch_get_one(tokens.data() + i, n)) != 0)
        throw ModelError("llama_decode failed on the prompt");
    }
    stats_.prompt_tokens = static_cast<int>(tokens.size());
    stats_.prompt_ms = ms_since(start);
    return generate(ctx_.get(), vocab, tokens.size(), settings, stats_);
  }

  CompletionStats last_stats() const override { return stats_; }

 private:
  // Declared in this order so that the context goes before its model.
  ModelPtr model_;
  ContextPtr ctx_;
  CompletionStats stats_;
};

BitmapPtr bitmap_of(const ChatPart& part) {
  check_raster(part);
  BitmapPtr bitmap(mtmd_bitmap_init(static_cast<uint32_t>(part.raster.width),
                                    static_cast<uint32_t>(part.raster.height), part.raster.pixels.data()));
  if (!bitmap) throw ModelError("the image could not be handed to the projector");
  return bitmap;
}

class LlamaVisionModel final : public VisionModel {
 public:
  explicit LlamaVisionModel(const VisionModelSettings& s) {
    // The projector's own log lines go the way of the library's unless asked for.
    if (s.projector_log) {
      mtmd_log_set(nullptr, nullptr);
    } else {
      mtmd_log_set(quiet_log, nullptr);
      mtmd_helper_log_set(quiet_log, nullptr);
    }
    load_with_fallback("vision model", s.model_path, s.gpu_layers, [&](ggml_backend_dev_t dev) {
      mtmd_.reset();
      ctx_.reset();
      model_ = load_model(s.model_path, s.gpu_layers, dev, std::nullopt);
      ctx_ = make_context(model_.get(), s.context_size, s.threads);
      // The projector goes where the model's layers go.
      mtmd_context_params params = mtmd_context_params_default();
      params.use_gpu = dev != nullptr;
      params.n_threads = s.threads;
      params.print_timings = false;
      params.warmup = false;
      mtmd_.reset(mtmd_init_from_file(s.projector_path.c_str(), model_.get(), params));
      if (!mtmd_) throw ModelError("llama.cpp could not load the projector " + s.projector_path);
      log_placement("vision model", model_.get(), s.gpu_layers, dev);
      // The projector takes the first GPU, else the first integrated one, whichever the model took.
      ggml_backend_dev_t projector_dev = nullptr;
      if (dev) {
        projector_dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
        if (!projector_dev) projector_dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
      }
      spdlog::info("vision projector: on {}",
                   projector_dev ? device_label(projector_dev) : std::string("the CPU"));
      return 0;
    });
    if (!mtmd_support_vision(mtmd_.get()))
      throw ModelError("the projector " + s.projector_path + " cannot read images");
  }

  std::string chat(const std::vector<ChatMessage>& messages, const CompletionSettings& settings) override {
    stats_ = {};
    const auto start = Clock::now();
    // ChatML turns; the pictures of a message come before its text.
    std::string prompt;
    std::vector<BitmapPtr> bitmaps;
    for (const auto& message : messages) {
      prompt += "<|im_start|>" + message.role + "\n";
      for (const auto& part : message.parts) {
        if (part.kind != ChatPart::Kind::raster) continue;
        bitmaps.push_back(bitmap_of(part));
        prompt += mtmd_default_marker();
      }
      for (const auto& part : message.parts)
        if (part.kind == ChatPart::Kind::text) prompt += part.value;
      prompt += "<|im_end|>\n";
    }
    prompt += "<|im_start|>assistant\n";

    clear_memory(ctx_.get());
    const AbortOnStop abort_on_stop(ctx_.get(), settings.cancel);
    ChunksPtr chunks(mtmd_input_chunks_init());
    const mtmd_input_text text{prompt.c_str(), prompt.size(), true, true};
    std::vector<const mtmd_bitmap*> raw;
    for (const auto& b : bitmaps) raw.push_back(b.get());
    if (mtmd_tokenize(mtmd_.get(), chunks.get(), &text, raw.data(), raw.size()) != 0)
      throw ModelError("the image could not be prepared for the model");
    const std::size_t prompt_tokens = mtmd_helper_get_n_tokens(chunks.get());
    check_fits(prompt_tokens, ctx_.get());
    llama_pos n_past = 0;
    if (mtmd_helper_eval_chunks(mtmd_.get(), ctx_.get(), chunks.get(), 0, 0,
                                static_cast<int32_t>(llama_n_batch(ctx_.get())), true, &n_past) != 0)
      throw ModelError("the model could not read the image and prompt");
    stats_.prompt_tokens = static_cast<int>(prompt_tokens);
    stats_.prompt_ms = ms_since(start);
    return generate(ctx_.get(), llama_model_get_vocab(model_.get()), static_cast<std::size_t>(n_past),
                    settings, stats_);
  }

  CompletionStats last_stats() const override { return stats_; }

 private:
  // Declared in this order so that projector and context go before the model.
  ModelPtr model_;
  ContextPtr ctx_;
  MtmdPtr mtmd_;
  CompletionStats stats_;
};

class LlamaBackend final : public ModelBackend {
 public:
  std::unique_ptr<TextModel> load_text_model(const TextModelSettings& settings) override {
    init_library(settings.library_log);
    return std::make_unique<LlamaTextModel>(settings);
  }
  std::unique_ptr<VisionModel> load_vision_model(const VisionModelSettings& settings) override {
    init_library(settings.library_log);
    return std::make_unique<LlamaVisionModel>(settings);
  }
};

}  // namespace

std::shared_ptr<ModelBackend> make_llama_backend() { return std::make_shared<LlamaBackend>(); }
bool llama_backend_available() { return true; }

}  // namespace kavrel

#else

namespace kavrel {

namespace {

// This build has no inference library: every load fails with the reason.
class UnavailableBackend final : public ModelBackend {
 public:
  std::unique_ptr<TextModel> load_text_model(const TextModelSettings&) override {
    throw ModelError("this build has no llama.cpp support");
  }
  std::unique_ptr<VisionModel> load_vision_model(const VisionModelSettings&) override {
    throw ModelError("this build has no llama.cpp support");
  }
};

}  // namespace

std::shared_ptr<ModelBackend> make_llama_backend() { return std::make_shared<UnavailableBackend>(); }
bool llama_backend_available() { return false; }

}  // namespace kavrel

#endif

namespace kavrel {

void check_raster(const ChatPart& part) {
  if (part.kind != ChatPart::Kind::raster) throw ModelError("the part holds no picture");
  if (!is_whole_raster(part.raster))
    throw ModelError("the picture's pixels do not match its size (" + std::to_string(part.raster.width) + " x " +
                     std::to_string(part.raster.height) + ", " + std::to_string(part.raster.pixels.size()) +
                     " bytes)");
}

}  // namespace kavrel
