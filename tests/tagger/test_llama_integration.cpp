// Real inference through the pinned llama.cpp with a tiny story model:
// loading, generation with stop texts and token limits, answers held to the
// record's grammar, prompts that do not fit, broken model and projector files,
// and release.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scripted_backend.h"
#include "support/temp_home.h"
#include "tagger/llama_backend.h"
#include "tagger/tagger.h"

namespace kavrel {
namespace {

using Record = LLMTagger::Record;

const std::string kModel = KAVREL_TEST_MODEL;

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TextModelSettings text_settings(const std::string& path, int context = 512) {
  TextModelSettings s;
  s.model_path = path;
  s.context_size = context;
  s.threads = 1;  // on a busy machine more threads only wait for each other
  return s;
}

class LlamaIntegration : public ::testing::Test {
 protected:
  std::shared_ptr<ModelBackend> backend_ = make_llama_backend();
};

TEST_F(LlamaIntegration, CompletesAndStopsBeforeTheStopText) {
  ASSERT_TRUE(llama_backend_available());
  auto model = backend_->load_text_model(text_settings(kModel));
  CompletionSettings c;
  c.max_tokens = 64;
  c.temperature = 0.1f;
  c.top_p = 0.95f;
  c.stop = {"."};
  const std::string first = model->complete("Once upon a time, there was a little girl", c);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first.find('.'), std::string::npos);
  EXPECT_GT(model->last_stats().prompt_tokens, 0);
  // The KV cache is cleared between calls: a second call starts afresh.
  const std::string second = model->complete("Once upon a time, there was a little girl", c);
  EXPECT_FALSE(second.empty());
}

// Layers asked of a GPU that this machine (or this build) does not have stay
// on the CPU; the log says where they are and why, without a warning.
TEST_F(LlamaIntegration, LogSaysWhereTheLayersAre) {
  {
    test::LogCapture log;
    backend_->load_text_model(text_settings(kModel));
    // Five blocks and the output layer.
    EXPECT_TRUE(log.has("info|text model: all 6 layers on the CPU"));
  }
  test::LogCapture log;
  auto asked = text_settings(kModel);
  asked.gpu_layers = 4;
  backend_->load_text_model(asked);
  // Without a GPU backend, or (with one) on a machine without a usable device.
  EXPECT_TRUE(log.has("info|text model: all 6 layers on the CPU (4 layers asked of the GPU: "
                      "this build has no GPU backend)") ||
              log.has("info|text model: all 6 layers on the CPU (4 layers asked of the GPU: "
                      "no usable Vulkan device)"));
  EXPECT_FALSE(log.any_starts_with("warning|"));
}

TEST_F(LlamaIntegration, TokenLimitBoundsTheAnswer) {
  auto model = backend_->load_text_model(text_settings(kModel));
  CompletionSettings c;
  c.max_tokens = 3;
  model->complete("Once upon a time", c);
  EXPECT_LE(model->last_stats().generated_tokens, 3);
}

TEST_F(LlamaIntegration, PromptLongerThanTheContextIsAnError) {
  auto model = backend_->load_text_model(text_settings(kModel, 64));
  std::string prompt;
  for (int i = 0; i < 100; ++i) prompt += "The cat sat on the mat. ";
  EXPECT_THROW(model->complete(prompt, CompletionSettings{}), ModelError);
  // The model stays usable afterwards.
  CompletionSettings c;
  c.max_tokens = 4;
  EXPECT_NO_THROW(model->complete("Once", c));
}

// Whatever the model would rather write, the answer is one complete record:
// the fifteen keys in order, each of its kind and within its bounds, closed
// before the token limit. The story model never writes JSON on its own, and a
// high temperature makes it try every kind of character.
TEST_F(LlamaIntegration, AnswersUnderTheGrammarAreAlwaysCompleteRecords) {
  auto model = backend_->load_text_model(text_settings(kModel, 2048));
  const std::string prompt = "Once upon a time there was a cat. The cat";
  for (const int budget : {1024, 400}) {
    for (const float temperature : {0.1f, 2.0f}) {
      const AnswerGrammar grammar = LLMTagger::_answer_grammar(budget);
      CompletionSettings c;
      c.max_tokens = budget;
      c.temperature = temperature;
      c.top_p = 1.0f;
      c.stop = {"```"};
      c.grammar = grammar.gbnf;
      const std::string answer = model->complete(prompt, c);
      SCOPED_TRACE(answer);
      EXPECT_LE(model->last_stats().generated_tokens, budget);
      Record record;
      ASSERT_NO_THROW(record = Record::parse(answer));  // strict: no repair needed
      ASSERT_TRUE(record.is_object());
      ASSERT_EQ(record.size(), grammar.fields.size());
      std::size_t i = 0;
      for (const auto& [key, value] : record.items()) {
        const AnswerField& f = grammar.fields[i++];
        EXPECT_EQ(key, f.key);
        switch (f.kind) {
          case AnswerKind::text:
          case AnswerKind::choice:
            EXPECT_TRUE(value.is_string()) << key;
            break;
          case AnswerKind::text_or_null:
          case AnswerKind::date_or_null:
            EXPECT_TRUE(value.is_string() || value.is_null()) << key;
            break;
          case AnswerKind::year_or_null:
            EXPECT_TRUE(value.is_null() ||
                        (value.is_number_integer() && value.get<int>() >= 1900 && value.get<int>() <= 2200))
                << key;
            break;
          case AnswerKind::text_list:
            ASSERT_TRUE(value.is_array()) << key;
            EXPECT_LE(value.size(), static_cast<std::size_t>(f.max_items)) << key;
            for (const auto& element : value) EXPECT_TRUE(element.is_string()) << key;
            break;
        }
      }
    }
  }
}

TEST_F(LlamaIntegration, TaggerRecordsComeFromTheModelsAnswers) {
  LLMTagger tagger(kModel, "", "", false, 0, Config{{"context_size", 4096}, {"max_tokens", 400}});
  ASSERT_TRUE(tagger.is_loaded());
  const Record record =
      tagger.tag_text_file("/docs/story.txt", "Invoice 2024-17, total EUR 1,200, due 2025.");
  EXPECT_EQ(record["file_name"], "story.txt");
  for (const char* fallback : {"Unable to process: story", "Could not parse LLM response"})
    EXPECT_NE(record["summary"], fallback);
  EXPECT_NO_THROW((void)record.dump());

  // The tagging prompt alone is longer than a small context: the error fallback.
  LLMTagger small(kModel, "", "", false, 0, Config{{"context_size", 256}});
  const auto too_long = small.tag_text_file("/docs/story.txt", "text");
  EXPECT_EQ(too_long["summary"].get<std::string>().rfind("Error during processing: prompt of ", 0), 0u);

  tagger.unload_models();
  EXPECT_FALSE(tagger.is_loaded());
  tagger.ensure_loaded();
  EXPECT_TRUE(tagger.is_loaded());
}

// Real broken files: each is a load error with a reason in the log and the
// fallback record, never a crash.
TEST_F(LlamaIntegration, BrokenTextModelFilesFailToLoad) {
  test::TempHome home;
  const std::string good = read_bytes(kModel);
  ASSERT_GT(good.size(), 100000u);
  std::string unknown_architecture = good;
  const std::string arch_key = "general.architecture";
  const auto at = unknown_architecture.find(arch_key);
  ASSERT_NE(at, std::string::npos);
  // key, then the value's type (4 bytes) and length (8 bytes), then "llama"
  const auto value = at + arch_key.size() + 12;
  ASSERT_EQ(unknown_architecture.substr(value, 5), "llama");
  unknown_architecture.replace(value, 5, "kvrel");

  const std::vector<std::pair<std::string, std::string>> files = {
      {"not_gguf.gguf", std::string(1048576, 'm')}, {"empty.gguf", ""},
      {"header_only.gguf", good.substr(0, 4096)},   {"truncated.gguf", good.substr(0, good.size() / 2)},
      {"unknown_arch.gguf", unknown_architecture},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const auto path = home.root() / name;
    write_bytes(path, bytes);
    EXPECT_THROW(backend_->load_text_model(text_settings(path.string())), ModelError);

    test::LogCapture log;
    LLMTagger tagger(path.string(), "", "", false, 0, Config::object());
    EXPECT_FALSE(tagger.is_loaded());
    EXPECT_TRUE(log.any_starts_with("error|Failed to load text model: "));
    EXPECT_THROW(tagger.tag_text_file("/docs/a.txt", "text"), ModelUnavailableError);
  }
}

// The vision path through libmtmd: a projector that is missing, that is not a
// GGUF file, or that is a GGUF file of another kind leaves the vision model
// absent with the reason logged, and pictures wait for it.
TEST_F(LlamaIntegration, BrokenVisionProjectorsFailToLoad) {
  test::TempHome home;
  const auto junk = home.root() / "junk.gguf";
  write_bytes(junk, std::string(1048576, 'p'));
  const auto picture = home.root() / "photo.png";
  write_bytes(picture, "not a picture");

  for (const auto& projector : {junk.string(), kModel}) {
    SCOPED_TRACE(projector);
    VisionModelSettings s;
    s.model_path = kModel;
    s.projector_path = projector;
    s.threads = 2;
    s.context_size = 512;
    EXPECT_THROW(backend_->load_vision_model(s), ModelError);

    test::LogCapture log;
    LLMTagger tagger(kModel, kModel, projector, false, 0, Config::object());
    EXPECT_TRUE(tagger.is_loaded());
    EXPECT_FALSE(tagger.is_vision_loaded());
    EXPECT_TRUE(log.any_starts_with("error|Failed to load vision model: "));
    EXPECT_THROW(tagger.tag_image(picture.string(), VisionPicture{}), ModelUnavailableError);
  }

  VisionModelSettings missing;
  missing.model_path = kModel;
  missing.projector_path = (home.root() / "absent.gguf").string();
  EXPECT_THROW(backend_->load_vision_model(missing), ModelError);
  VisionModelSettings broken_model;
  broken_model.model_path = junk.string();
  broken_model.projector_path = junk.string();
  EXPECT_THROW(backend_->load_vision_model(broken_model), ModelError);

  test::LogCapture log;
  LLMTagger tagger(kModel, kModel, (home.root() / "absent.gguf").string(), false, 0, Config::object());
  EXPECT_FALSE(tagger.is_vision_loaded());
  EXPECT_TRUE(log.has("error|Vision projector file not found: " + (home.root() / "absent.gguf").string()));
}

}  // namespace
}  // namespace kavrel
