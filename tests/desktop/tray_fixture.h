#pragma once
// A temporary home with config.json, model files and a watched folder, an
// orchestrator whose model answers from a script, and the stand-in search
// window program in its own directory: what a TrayApp needs to be built.

#include <filesystem>
#include <fstream>
#include <memory>

#include "service/orchestrator.h"
#include "store/config_loader.h"
#include "support/temp_home.h"

namespace kavrel::test {

// Both loaders ignore their settings, so the configured model paths are never opened here.
class FixedAnswerBackend : public ModelBackend {
 public:
  std::unique_ptr<TextModel> load_text_model(const TextModelSettings&) override {
    struct Model : TextModel {
      std::string complete(const std::string&, const CompletionSettings&) override {
        return R"({"summary": "A scripted summary", "document_type": "invoice", "tags": ["alpha"]})";
      }
    };
    return std::make_unique<Model>();
  }
  std::unique_ptr<VisionModel> load_vision_model(const VisionModelSettings&) override {
    struct Model : VisionModel {
      std::string chat(const std::vector<ChatMessage>&, const CompletionSettings&) override {
        return R"({"summary": "A picture", "document_type": "photo"})";
      }
    };
    return std::make_unique<Model>();
  }
};

inline void write_text(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class TrayHome {
 public:
  TrayHome() {
    docs = home.root() / "docs";
    std::filesystem::create_directories(docs);
    program_dir = home.root() / "bin";
    std::filesystem::create_directories(program_dir);
    // create_symlink throws if the name already exists, so the bin folder must not hold a kavrel
    // yet.
    std::filesystem::create_symlink(STANDIN_PATH, program_dir / "kavrel");
    standin_log = home.root() / "standin.log";
    home.set("KAVREL_STANDIN_LOG", standin_log);
    // The content is a placeholder, as FixedAnswerBackend never reads these files.
    for (const char* name : {"text.gguf", "vision.gguf", "proj.gguf"})
      write_text(home.data_dir() / "models" / name, "m");
  }

  // Writes config.json: the defaults, the test's folder and models, then `overrides`.
  void write_config(const Config& overrides = Config::object()) {
    Config config = get_default_config();
    config["watched_folders"] = {docs.string()};
    config["file_extensions"] = {".txt"};
    config["download_models"] = false;
    config["model_path"] = "models/text.gguf";
    config["vision_model_path"] = "models/vision.gguf";
    config["vision_projector_path"] = "models/proj.gguf";
    // Runs last so that overrides win. Each key replaces the whole top-level value instead of
    // merging: overriding file_extensions with .md drops .txt.
    for (const auto& [key, value] : overrides.items()) config[key] = value;
    std::filesystem::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "config.json") << format_config_text(config);
  }

  std::unique_ptr<FileIndexerOrchestrator> make_orchestrator() {
    return std::make_unique<FileIndexerOrchestrator>(std::make_shared<FixedAnswerBackend>());
  }

  // Opens the log afresh on each call, so later calls see lines added since. While the log does
  // not exist the result is empty, because getline fails at once.
  std::vector<std::string> standin_lines() const {
    std::vector<std::string> out;
    std::ifstream in(standin_log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempHome home;
  std::filesystem::path docs;
  std::filesystem::path program_dir;
  std::filesystem::path standin_log;
};

}  // namespace kavrel::test
