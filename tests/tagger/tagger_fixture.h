/*
 * Builds a tagger whose backend is driven by a Script the test can reach, with small placeholder
 * files standing at the model paths.
 */
#pragma once
// A tagger over scripted models, with model files that exist on disk.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "scripted_backend.h"
#include "support/temp_home.h"
#include "tagger/tagger.h"

namespace kavrel::test {

struct TaggerFixture {
  TempHome home;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // The initialisers call touch, which writes under home, so home has to stay declared before
  // these members.
  std::string text_model = touch("text.gguf");
  std::string vision_model = touch("vision.gguf");
  std::string projector = touch("mmproj.gguf");

  std::string touch(const std::string& name) const {
    const auto path = home.root() / name;
    std::ofstream(path) << "GGUF";
    return path.string();
  }

  // Without vision both the vision model and projector paths are passed as empty strings.
  std::unique_ptr<LLMTagger> make(const Config& config = Config::object(), bool with_vision = true,
                                  bool use_gpu = false, int gpu_layers = 0) {
    return std::make_unique<LLMTagger>(std::make_shared<ScriptedBackend>(script), text_model,
                                       with_vision ? vision_model : "", with_vision ? projector : "", use_gpu,
                                       gpu_layers, config);
  }
};

}  // namespace kavrel::test
