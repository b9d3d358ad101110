// Model life: what gets loaded with which settings, unloading that really
// releases, reloading on demand, and the state report. The stderr silencer:
// test_tagger_lifecycle_linux.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tagger_fixture.h"

namespace kavrel {
namespace {

using Record = LLMTagger::Record;
using test::TaggerFixture;

TEST(TaggerLifecycle, LoadsBothModelsWithTheirSettings) {
  TaggerFixture f;
  auto tagger = f.make(Config{{"context_size", 4096}});
  EXPECT_TRUE(tagger->is_loaded());
  EXPECT_TRUE(tagger->is_vision_loaded());
  ASSERT_EQ(f.script->text_loads.size(), 1u);
  const auto& t = f.script->text_loads[0];
  EXPECT_EQ(t.model_path, f.text_model);
  EXPECT_EQ(t.context_size, 4096);
  // Four threads, or one per core on a smaller machine.
  const int threads = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  // hardware_concurrency may return 0 when the count is unknown, and the inner max turns that into
  // 1. So 16 cores give 4 threads, 2 cores give 2 and an unknown count gives 1.
  EXPECT_EQ(t.threads, threads);
  EXPECT_EQ(t.gpu_layers, 0);
  EXPECT_TRUE(t.use_mmap);
  EXPECT_FALSE(t.use_mlock);
  EXPECT_FALSE(t.library_log);
  ASSERT_EQ(f.script->vision_loads.size(), 1u);
  const auto& v = f.script->vision_loads[0];
  EXPECT_EQ(v.model_path, f.vision_model);
  EXPECT_EQ(v.projector_path, f.projector);
  EXPECT_EQ(v.context_size, 8192);  // fixed, whatever the configuration says
  EXPECT_EQ(v.threads, threads);
  EXPECT_FALSE(v.projector_log);
  // Without a configured context_size the text model's value is 8192 too. The 4096 above is what
  // shows that the two settings are separate.
  EXPECT_EQ(f.make()->get_model_info()["context_size"], 8192);
}

TEST(TaggerLifecycle, GpuLayerCount) {
  struct Case {
    bool use_gpu;
    int configured;
    int expected;
  };
  // No GPU is found on the test machine, so the automatic count is 0.
  for (const Case c : {Case{false, 20, 0}, Case{true, 0, 0}, Case{true, 12, 12}}) {
    // A new fixture for each case, so at(0) is the load made by this case and not by an earlier
    // one.
    TaggerFixture f;
    auto tagger = f.make(Config::object(), true, c.use_gpu, c.configured);
    EXPECT_EQ(tagger->gpu_layers(), c.expected);
    EXPECT_EQ(f.script->text_loads.at(0).gpu_layers, c.expected);
    EXPECT_EQ(f.script->vision_loads.at(0).gpu_layers, c.expected);
  }
}

// The automatic count asks the probe and sizes against the real model file.
TEST(TaggerLifecycle, AutomaticLayerCountFollowsTheProbe) {
  TaggerFixture f;
  const std::filesystem::path source = KAVREL_SOURCE_DIR;
  std::string gguf;
  for (const auto& candidate : {source / "../shared/testdata/models/stories260K.gguf",
                                source / "../../shared/testdata/models/stories260K.gguf"})
    if (std::filesystem::exists(candidate)) gguf = candidate.string();
  // The sizing needs a real GGUF file, so without one in either place the test is skipped rather
  // than failed.
  if (gguf.empty()) GTEST_SKIP() << "tiny test model not found";

  int probes = 0;
  // Builds a tagger with no vision model and a scripted probe. vram_gb is captured by value
  // because the tagger keeps the probe beyond this call; probes is captured by reference so that
  // all the taggers add to one count.
  auto make = [&](double vram_gb, int configured) {
    return std::make_unique<LLMTagger>(std::make_shared<test::ScriptedBackend>(f.script), gguf, "", "", true,
                                       configured, Config::object(),
                                       [&, vram_gb]() -> std::optional<GpuInfo> {
                                         ++probes;
                                         if (vram_gb <= 0) return std::nullopt;
                                         return GpuInfo{"Test GPU", vram_gb, "Vulkan"};
                                       });
  };
  EXPECT_EQ(make(0, 0)->gpu_layers(), 0);    // no GPU
  EXPECT_EQ(make(2.5, 0)->gpu_layers(), 0);  // below the 3 GiB minimum
  // The expected number comes from the same function the tagger relies on, so this checks that the
  // probed memory and the model path reach it, not the sizing itself. Being above 0 sets it apart
  // from the no-GPU result.
  const int expected = auto_calc_gpu_layers(8.0, gguf);
  EXPECT_GT(expected, 0);
  EXPECT_EQ(make(8.0, 0)->gpu_layers(), expected);
  // All the taggers here share one script, so the latest load is at the back.
  EXPECT_EQ(f.script->text_loads.back().gpu_layers, expected);
  // One probe for each of the three automatic taggers; reading gpu_layers() adds none.
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(make(8.0, 4)->gpu_layers(), 4);  // a configured count is kept without probing
  EXPECT_EQ(probes, 3);
}

TEST(TaggerLifecycle, NoProjectorMeansNoVisionModel) {
  TaggerFixture f;
  auto tagger = std::make_unique<LLMTagger>(std::make_shared<test::ScriptedBackend>(f.script), f.text_model,
                                            f.vision_model, "", false, 0, Config::object());
  EXPECT_TRUE(tagger->is_loaded());
  EXPECT_FALSE(tagger->is_vision_loaded());
  EXPECT_TRUE(f.script->vision_loads.empty());
  // Asking again must not turn the absent vision model into a load attempt either.
  tagger->ensure_loaded();
  EXPECT_TRUE(f.script->vision_loads.empty());
  // The picture waits for a vision model instead of getting a placeholder record.
  try {
    // A try block instead of EXPECT_THROW, because the kind carried by the exception is checked as
    // well. It has to name the vision model, as the text model is loaded.
    tagger->tag_image("/p/holiday photo.jpg", VisionPicture{});
    ADD_FAILURE() << "a picture was described without a vision model";
  } catch (const ModelUnavailableError& e) {
    EXPECT_EQ(e.kind(), ModelKind::vision);
  }
  // not_configured is kept apart from failed: there is nothing to try again.
  EXPECT_EQ(tagger->model_state(ModelKind::vision).state, LLMTagger::LoadState::not_configured);
}

// No vision model configured is said as such, not as a failure to load one.
TEST(TaggerLifecycle, AnEmptyVisionPathSaysNoVisionModelIsConfigured) {
  TaggerFixture f;
  // The capture has to exist before the tagger, since the constructor already loads the models and
  // writes these lines.
  test::LogCapture log;
  LLMTagger tagger(std::make_shared<test::ScriptedBackend>(f.script), f.text_model, "", f.projector);
  EXPECT_FALSE(tagger.is_vision_loaded());
  EXPECT_TRUE(log.has("info|No vision model configured"));
  EXPECT_FALSE(log.any_starts_with("error|"));
  // A projector alone is not enough: with the vision path empty the backend is not asked for
  // anything.
  EXPECT_TRUE(f.script->vision_loads.empty());
}

TEST(TaggerLifecycle, MissingFilesAndLoadErrorsLeaveModelsAbsent) {
  TaggerFixture f;
  {
    test::LogCapture log;
    LLMTagger tagger(std::make_shared<test::ScriptedBackend>(f.script), "/no/such/text.gguf", "/no/v.gguf",
                     f.projector);
    EXPECT_FALSE(tagger.is_loaded());
    EXPECT_FALSE(tagger.is_vision_loaded());
    EXPECT_TRUE(log.has("error|Model file not found: /no/such/text.gguf"));
    EXPECT_TRUE(log.has("error|Vision model file not found: /no/v.gguf"));
    // Missing files are noticed before the backend is called, so no load is recorded. In the
    // second half the files exist and the backend itself fails, which does count as a load.
    EXPECT_TRUE(f.script->text_loads.empty());
  }
  {
    f.script->fail_text_load = true;
    f.script->fail_vision_load = true;
    test::LogCapture log;
    auto tagger = f.make();
    EXPECT_FALSE(tagger->is_loaded());
    EXPECT_FALSE(tagger->is_vision_loaded());
    EXPECT_TRUE(log.has("error|Failed to load text model: bad magic"));
    EXPECT_TRUE(log.has("error|Failed to load vision model: bad projector"));
    // Not tried again, nor logged again, while the files stay as they were.
    f.script->fail_text_load = false;
    const auto logged = log.lines().size();
    // The text failure has been switched off by now, so a new attempt would succeed. The unchanged
    // counts show that no attempt is made, not that one failed again.
    tagger->ensure_loaded();
    tagger->ensure_loaded();
    EXPECT_EQ(f.script->text_loads.size(), 1u);
    EXPECT_EQ(f.script->vision_loads.size(), 1u);
    EXPECT_EQ(log.lines().size(), logged);
    EXPECT_FALSE(tagger->is_loaded());
    // A replaced file is tried once more.
    std::ofstream(f.text_model, std::ios::app) << "more";
    // The text file has just grown, which lifts the wait for that model only: text loads go from 1
    // to 2. The vision file is untouched and its count stays at 1.
    tagger->ensure_loaded();
    EXPECT_EQ(f.script->text_loads.size(), 2u);
    EXPECT_EQ(f.script->vision_loads.size(), 1u);
    EXPECT_TRUE(tagger->is_loaded());
  }
}

// A model that failed to load (a damaged download, memory short after an idle
// unload) is not given up: it is tried again once the pause has passed.
TEST(TaggerLifecycle, FailedLoadIsTriedAgainOnTheSchedule) {
  TaggerFixture f;
  f.script->fail_text_load = true;
  auto tagger = f.make(Config::object(), false);
  ASSERT_FALSE(tagger->is_loaded());
  f.script->fail_text_load = false;

  // The schedule is set after the failure and still governs it, as next_try below shows. The
  // cleared failure flag means only the pause can hold the load back.
  tagger->set_retry_schedule({std::chrono::hours(1), std::chrono::hours(1)});
  tagger->ensure_loaded();
  EXPECT_EQ(f.script->text_loads.size(), 1u) << "the pause after the failure has not passed";
  const auto state = tagger->model_state(ModelKind::text);
  EXPECT_EQ(state.state, LLMTagger::LoadState::failed);
  // 50 minutes leaves room below the one-hour pause for the time the test itself takes.
  EXPECT_GT(state.next_try, std::chrono::system_clock::now() + std::chrono::minutes(50));

  // Its pause over, the model is tried again and loads.
  tagger->set_retry_schedule({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  // The shorter schedule applies to the failure already on record, so the test gets past the pause
  // without sleeping.
  tagger->ensure_loaded();
  EXPECT_EQ(f.script->text_loads.size(), 2u);
  EXPECT_TRUE(tagger->is_loaded());
}

TEST(TaggerLifecycle, FailedLoadWithoutAPauseIsTriedAtTheNextChance) {
  TaggerFixture f;
  f.script->fail_text_load = true;
  auto tagger = f.make(Config::object(), false);
  tagger->set_retry_schedule({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  tagger->ensure_loaded();  // fails again; the pause after it is none
  // One load in the constructor and one in ensure_loaded. Each call makes a single attempt even
  // with no pause, rather than looping until it succeeds.
  EXPECT_EQ(f.script->text_loads.size(), 2u);
  EXPECT_EQ(tagger->model_state(ModelKind::text).state, LLMTagger::LoadState::failed);
  f.script->fail_text_load = false;
  tagger->ensure_loaded();
  EXPECT_EQ(f.script->text_loads.size(), 3u);
  EXPECT_TRUE(tagger->is_loaded());
  EXPECT_EQ(tagger->model_state(ModelKind::text).state, LLMTagger::LoadState::loaded);
}

TEST(RetrySchedule, DoublesFromTheFirstPauseUpToTheLongest) {
  const kavrel::RetrySchedule schedule;
  const std::vector<std::pair<int, std::chrono::minutes>> cases = {
      {1, std::chrono::minutes(1)},  {2, std::chrono::minutes(2)},  {3, std::chrono::minutes(4)},
      {6, std::chrono::minutes(32)}, {7, std::chrono::minutes(60)}, {40, std::chrono::minutes(60)}};
  // The pause is 2^(n-1) minutes, at most 60: the 6th failure gives 32, and the 7th would give 64
  // and is cut to 60. The 40th would be 2^39 minutes, so the doubling must stop at the limit and
  // not run on into overflow.
  for (const auto& [failures, pause] : cases) EXPECT_EQ(schedule.after(failures), pause) << failures;
}

TEST(TaggerLifecycle, MissingModelIsTriedAgainOnceItAppears) {
  TaggerFixture f;
  const std::string later = (f.home.root() / "later.gguf").string();
  test::LogCapture log;
  LLMTagger tagger(std::make_shared<test::ScriptedBackend>(f.script), later, f.vision_model, f.projector);
  EXPECT_TRUE(log.has("error|Model file not found: " + later));
  const auto logged = log.lines().size();
  // Three calls stand for three tasks arriving while the file is still absent. The error logged by
  // the constructor must not be repeated for each of them.
  for (int task = 0; task < 3; ++task) tagger.ensure_loaded();
  EXPECT_EQ(log.lines().size(), logged);
  EXPECT_TRUE(f.script->text_loads.empty());
  f.touch("later.gguf");
  // The file's appearance is enough: the retry schedule is left alone here and nothing waits for a
  // pause.
  tagger.ensure_loaded();
  EXPECT_TRUE(tagger.is_loaded());
  EXPECT_EQ(f.script->text_loads.size(), 1u);
  // After an idle unload a model that loaded before is loaded again at once.
  tagger.unload_models();
  // Unloading does not count as a failure, so no pause applies to the reload.
  tagger.ensure_loaded();
  EXPECT_TRUE(tagger.is_loaded());
  EXPECT_TRUE(tagger.is_vision_loaded());
}

TEST(TaggerLifecycle, LoadLogLines) {
  TaggerFixture f;
  test::LogCapture log;
  // The arguments switch the GPU on with 7 layers, the values expected in the log line below.
  // Captured lines have the form level|message.
  auto tagger = f.make(Config::object(), true, true, 7);
  EXPECT_TRUE(log.has("info|Loading text model from " + f.text_model));
  EXPECT_TRUE(log.has("info|GPU: True, Layers: 7"));
  EXPECT_TRUE(log.has("info|Text model loaded successfully"));
  EXPECT_TRUE(log.has("info|Loading vision model from " + f.vision_model));
  EXPECT_TRUE(log.has("info|Loading vision projector from " + f.projector));
  EXPECT_TRUE(log.has("info|Vision model loaded successfully"));
}

TEST(TaggerLifecycle, UnloadReleasesAndEnsureLoadedBringsBack) {
  TaggerFixture f;
  auto tagger = f.make();
  // The live counters follow model objects that exist, while text_loads keeps growing with every
  // load. Only the former can show that memory was given back.
  EXPECT_EQ(f.script->live_text_models, 1);
  EXPECT_EQ(f.script->live_vision_models, 1);
  {
    test::LogCapture log;
    tagger->unload_models();
    EXPECT_TRUE(log.has("info|Unloading text model (idle)"));
    EXPECT_TRUE(log.has("info|Unloading vision model (idle)"));
  }
  EXPECT_EQ(f.script->live_text_models, 0);  // released now, not later
  EXPECT_EQ(f.script->live_vision_models, 0);
  EXPECT_FALSE(tagger->is_loaded());
  EXPECT_FALSE(tagger->is_vision_loaded());
  const Record info = tagger->get_model_info();
  EXPECT_EQ(info["text_model_loaded"], false);
  EXPECT_EQ(info["vision_model_loaded"], false);
  // Tagging does not load a model by itself. Whoever calls it after an idle unload has to call
  // ensure_loaded first, or gets this exception.
  EXPECT_THROW(tagger->tag_text_file("/x/a.txt", "t"), ModelUnavailableError);
  {
    test::LogCapture log;
    // A second unload finds nothing to release and must stay silent, so repeated idle checks do
    // not fill the log.
    tagger->unload_models();
    EXPECT_TRUE(log.lines().empty());
  }
  tagger->ensure_loaded();
  EXPECT_TRUE(tagger->is_loaded());
  EXPECT_TRUE(tagger->is_vision_loaded());
  EXPECT_EQ(f.script->live_text_models, 1);
  EXPECT_EQ(f.script->text_loads.size(), 2u);
  tagger->ensure_loaded();  // nothing missing: nothing loaded
  EXPECT_EQ(f.script->text_loads.size(), 2u);
}

TEST(TaggerLifecycle, ModelInfoKeysInOrder) {
  TaggerFixture f;
  auto tagger = std::make_unique<LLMTagger>(std::make_shared<test::ScriptedBackend>(f.script), f.text_model,
                                            "", "", true, 5, Config{{"context_size", 2048}});
  // The path goes through dump so that it is quoted and escaped as JSON. The empty vision path is
  // expected as null, not as an empty string.
  const Record expected = Record::parse(R"({"text_model_loaded": true, "vision_model_loaded": false,
      "text_model_path": )" + Record(f.text_model).dump() +
                                        R"(, "vision_model_path": null, "use_gpu": true,
      "gpu_layers": 5, "context_size": 2048})");
  // Comparing the dumped text makes the order of the keys count as well as their values.
  EXPECT_EQ(tagger->get_model_info().dump(), expected.dump());
}

TEST(TaggerLifecycle, WithoutLlamaSupportModelsAreNotLoaded) {
  if (llama_backend_available()) GTEST_SKIP() << "this build has llama.cpp";
  TaggerFixture f;
  test::LogCapture log;
  // This constructor takes no backend, so the tagger uses the built-in one. The model files exist,
  // so the errors below are about loading and not about missing files.
  LLMTagger tagger(f.text_model, f.vision_model, f.projector);
  EXPECT_FALSE(tagger.is_loaded());
  EXPECT_FALSE(tagger.is_vision_loaded());
  EXPECT_TRUE(log.any_starts_with("error|Failed to load text model: "));
  EXPECT_TRUE(log.any_starts_with("error|Failed to load vision model: "));
}

TEST(TaggerLifecycle, StateCanBeReadWhileTheWorkerReloads) {
  TaggerFixture f;
  auto tagger = f.make();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const Record info = tagger->get_model_info();
      // Either value is right, as the read may fall between an unload and the reload. What matters
      // is that reading at any moment gives a complete report.
      EXPECT_TRUE(info["text_model_loaded"].is_boolean());
      (void)tagger->is_loaded();
      (void)tagger->is_vision_loaded();
    }
  });
  // 200 rounds give the reader many chances to meet a model being released or replaced.
  for (int i = 0; i < 200; ++i) {
    tagger->unload_models();
    tagger->ensure_loaded();
  }
  // Must come before join: the reader leaves its loop only when it sees the flag, and join would
  // otherwise wait for ever.
  stop = true;
  reader.join();
  EXPECT_TRUE(tagger->is_loaded());
}

}  // namespace
}  // namespace kavrel
