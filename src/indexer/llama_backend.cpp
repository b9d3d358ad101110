#include "indexer/llama_backend.h"

namespace kavrel {

#ifndef KAVREL_HAVE_LLAMA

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

#endif

}  // namespace kavrel
