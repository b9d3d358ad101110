#pragma once
// Models that answer every call at once with a fixed tag record and remember
// what they were asked: the prompts, the file names in them, the pictures
// (checked as the real projector checks them).
// Either model can be told to fail. For tests of the pipeline around the model.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tagger/llama_backend.h"

namespace kavrel::test {

class StandInBackend : public ModelBackend {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> text_prompts;  // guarded by mutex
    std::vector<std::string> files;         // the prompts' file names, in the order the model saw them
    std::atomic<int> images{0};             // calls of the vision model
    std::vector<RgbImage> rasters;          // the pictures it was shown; guarded by mutex
    std::atomic<int> text_loads{0};
    std::atomic<bool> fail{false};  // both models throw ModelError
    std::function<void()> on_call;  // runs inside every text completion (worker thread)
  };

  std::unique_ptr<TextModel> load_text_model(const TextModelSettings&) override {
    ++log->text_loads;
    struct Model : TextModel {
      std::shared_ptr<Log> log;
      std::string complete(const std::string& prompt, const CompletionSettings&) override {
        static const std::regex name_line(R"(Filename: ([^\n]*))");
        if (log->on_call) log->on_call();
        {
          std::lock_guard lock(log->mutex);
          log->text_prompts.push_back(prompt);
          std::smatch match;
          if (std::regex_search(prompt, match, name_line)) log->files.push_back(match[1]);
        }
        if (log->fail) throw ModelError("the stand-in text model fails");
        return R"({"summary": "A scripted summary", "document_type": "invoice", "tags": ["alpha", "beta"],
                  "language": "en", "status_hint": "final"})";
      }
    };
    auto model = std::make_unique<Model>();
    model->log = log;
    return model;
  }
  std::unique_ptr<VisionModel> load_vision_model(const VisionModelSettings&) override {
    struct Model : VisionModel {
      std::shared_ptr<Log> log;
      std::string chat(const std::vector<ChatMessage>& messages, const CompletionSettings&) override {
        ++log->images;
        for (const auto& message : messages)
          for (const auto& part : message.parts) {
            if (part.kind != ChatPart::Kind::raster) continue;
            check_raster(part);  // as the real projector does
            std::lock_guard lock(log->mutex);
            log->rasters.push_back(part.raster);
          }
        if (log->fail) throw ModelError("the stand-in vision model fails");
        return R"({"summary": "A picture", "document_type": "photo", "tags": ["picture"]})";
      }
    };
    auto model = std::make_unique<Model>();
    model->log = log;
    return model;
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();
};

}  // namespace kavrel::test
