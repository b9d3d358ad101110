// Real inference through llama.cpp with a tiny story model: loading,
// generation with stop texts and token limits, prompts that do not fit,
// and release. Runs only in builds with llama.cpp and when the model file is
// present next to the repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_home.h"
#include "tagger/llama_backend.h"
#include "tagger/tagger.h"

namespace kavrel {
namespace {

std::string tiny_model() {
  const std::filesystem::path source = KAVREL_SOURCE_DIR;
  for (const auto& candidate : {source / "../shared/testdata/models/stories260K.gguf",
                                source / "../../shared/testdata/models/stories260K.gguf"}) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return std::filesystem::weakly_canonical(candidate).string();
  }
  return "";
}

class LlamaIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!llama_backend_available()) GTEST_SKIP() << "built without llama.cpp";
    model_ = tiny_model();
    if (model_.empty()) GTEST_SKIP() << "tiny test model not found";
  }
  TextModelSettings settings(int context = 512) const {
    TextModelSettings s;
    s.model_path = model_;
    s.context_size = context;
    s.threads = 2;
    return s;
  }
  std::string model_;
};

TEST_F(LlamaIntegration, CompletesAndStopsBeforeTheStopText) {
  auto backend = make_llama_backend();
  auto model = backend->load_text_model(settings());
  CompletionSettings c;
  c.max_tokens = 64;
  c.temperature = 0.1f;
  c.top_p = 0.95f;
  c.stop = {"."};
  const std::string first = model->complete("Once upon a time, there was a little girl", c);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first.find('.'), std::string::npos);
  // The KV cache is cleared between calls: a second call starts afresh.
  const std::string second = model->complete("Once upon a time, there was a little girl", c);
  EXPECT_FALSE(second.empty());
}

TEST_F(LlamaIntegration, TokenLimitBoundsTheAnswer) {
  auto model = make_llama_backend()->load_text_model(settings());
  CompletionSettings c;
  c.max_tokens = 3;
  const std::string answer = model->complete("Once upon a time", c);
  EXPECT_LE(answer.size(), 3u * 16u);
}

TEST_F(LlamaIntegration, PromptLongerThanTheContextIsAnError) {
  auto model = make_llama_backend()->load_text_model(settings(64));
  std::string prompt;
  for (int i = 0; i < 100; ++i) prompt += "The cat sat on the mat. ";
  EXPECT_THROW(model->complete(prompt, CompletionSettings{}), ModelError);
  // The model stays usable afterwards.
  CompletionSettings c;
  c.max_tokens = 4;
  EXPECT_NO_THROW(model->complete("Once", c));
}

TEST_F(LlamaIntegration, MissingOrBrokenModelFilesFailToLoad) {
  test::TempHome home;
  const auto broken = home.root() / "broken.gguf";
  std::ofstream(broken) << "GGUF but not really";
  auto backend = make_llama_backend();
  TextModelSettings s = settings();
  s.model_path = broken.string();
  EXPECT_THROW(backend->load_text_model(s), ModelError);
}

TEST_F(LlamaIntegration, TaggerRunsEndToEnd) {
  LLMTagger tagger(model_, "", "", false, 0, Config{{"context_size", 4096}, {"max_tokens", 8}});
  ASSERT_TRUE(tagger.is_loaded());
  const auto record = tagger.tag_text_file("/docs/story.txt", "Once upon a time there was a cat.");
  EXPECT_EQ(record.size(), 17u);  // the story model writes no JSON: a parse fallback with name and path
  EXPECT_EQ(record["file_name"], "story.txt");
  EXPECT_NO_THROW((void)record.dump());

  // The tagging prompt alone is longer than a small context: the error fallback.
  LLMTagger small(model_, "", "", false, 0, Config{{"context_size", 256}});
  const auto too_long = small.tag_text_file("/docs/story.txt", "text");
  EXPECT_EQ(too_long["summary"].get<std::string>().rfind("Error during processing: prompt of ", 0), 0u);

  tagger.unload_models();
  EXPECT_FALSE(tagger.is_loaded());
  tagger.ensure_loaded();
  EXPECT_TRUE(tagger.is_loaded());
}

}  // namespace
}  // namespace kavrel
