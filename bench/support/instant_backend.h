#pragma once
// A model backend whose models answer at once with a fixed record, for the
// benchmarks that measure everything around the model.

#include <memory>
#include <string>
#include <vector>

#include "tagger/llama_backend.h"

namespace kavrel::bench {

class InstantBackend : public ModelBackend {
 public:
  std::unique_ptr<TextModel> load_text_model(const TextModelSettings&) override {
    struct Model : TextModel {
      std::string complete(const std::string&, const CompletionSettings&) override {
        return R"({"summary": "benchmark file", "document_type": "notes", "tags": ["bench"]})";
      }
    };
    return std::make_unique<Model>();
  }
  std::unique_ptr<VisionModel> load_vision_model(const VisionModelSettings&) override {
    struct Model : VisionModel {
      std::string chat(const std::vector<ChatMessage>&, const CompletionSettings&) override {
        return R"({"summary": "a picture", "document_type": "photo", "tags": ["bench"]})";
      }
    };
    return std::make_unique<Model>();
  }
};

}  // namespace kavrel::bench
