// The service without its models: it indexes and answers searches at once,
// the files wait for the model, and they are tagged once the model arrives
// (downloaded from a server on 127.0.0.1 that refused connections at first)
// or once a broken model file is replaced, without a restart. Real files, a
// real index, llama.cpp with the tiny test model.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "models/http_test_server.h"
#include "service/channel_support.h"
#include "service/orchestrator.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "store/model_status.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kavrel {
namespace {

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static const char* digits = "0123456789abcdef";
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return predicate();
}

std::string model_state(const FileIndexerOrchestrator& orchestrator, const char* kind) {
  const ModelStatus status = orchestrator.model_status();
  for (const auto& model : status["models"])
    if (model["model"] == kind) return model["state"];
  return {};
}

class ModelArrivalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set("KAVREL_EXTRACT_WORKER", KAVREL_EXTRACT_PATH);
    docs_ = home_.root() / "docs";
    test::write_text(docs_ / "invoice.txt", "Invoice 42 from Acme Tools for twelve hammers.");
    test::write_text(docs_ / "notes.md", "Meeting notes: the garden party moves to Sunday.");
  }

  void write_config(const Config& overrides) {
    Config config = get_default_config();
    config["watched_folders"] = {docs_.string()};
    config["file_extensions"] = {".txt", ".md"};
    config["use_gpu"] = false;
    config["context_size"] = 4096;
    config["max_tokens"] = 256;  // the tiny model's answers are short work even on a busy machine
    config["command_port"] = test::free_port();
    for (const auto& [key, value] : overrides.items()) config[key] = value;
    test::write_text(home_.config_dir() / "config.json", format_config_text(config));
  }

  std::vector<std::string> found(FileIndexerOrchestrator& orchestrator, const char* word) {
    std::vector<std::string> paths;
    for (const auto& record : orchestrator.db().search_content(word, 10)) paths.push_back(record["file_path"]);
    return paths;
  }

  test::TempHome home_;
  fs::path docs_;
  const std::string model_ = read_bytes(KAVREL_TEST_MODEL);
};

// No model file and no network: the files are searchable and wait; the
// status says why. Then the server answers, the model arrives, loads, and
// the waiting files are tagged by the same running service.
TEST_F(ModelArrivalTest, IndexesWithoutModelsThenTagsOnceTheDownloadedModelArrives) {
  const int port = test::free_port();  // nothing listens there yet: connections are refused
  auto registry = model_registry({"http://127.0.0.1:" + std::to_string(port), "text-owner", "vision-owner"});
  registry[0].sha256 = sha256_hex(model_);
  registry[0].expected_bytes = model_.size();
  write_config({});  // the default model paths: nothing there

  ModelSupply supply{registry, {50ms, 200ms}};
  FileIndexerOrchestrator orchestrator(make_llama_backend(), supply);
  orchestrator._set_idle_unload_limit(0ms);
  orchestrator.start();
  orchestrator.start_model_downloads(false);

  ASSERT_TRUE(eventually([&] { return orchestrator.db().count_waiting_for_model() == 2; }));
  EXPECT_EQ(found(orchestrator, "hammers"), std::vector<std::string>{(docs_ / "invoice.txt").string()});
  // The status the window and --stats read says why.
  std::string said;
  EXPECT_TRUE(eventually([&] {
    const auto published = read_model_status();
    said = published ? model_status_summary(*published) : "(nothing published)";
    return said.rfind("Models not downloaded yet: no network; next try ", 0) == 0;
  })) << said;
  // Attempt after attempt on the growing pause, every one refused; the files still wait.
  ASSERT_TRUE(eventually([&] { return orchestrator.parked_count(ModelKind::text) == 2; }));
  EXPECT_EQ(orchestrator.db().count_waiting_for_model(), 2);

  test::HttpTestServer server(
      [&](const test::HttpRequest& request) {
        if (request.path == "/text-owner/Phi-4-mini-instruct-GGUF/resolve/main/Phi-4-mini-instruct-Q4_K_M.gguf")
          return test::HttpTestServer::serve_file(request, model_);
        return test::HttpResponse(404);
      },
      static_cast<std::uint16_t>(port));

  ASSERT_TRUE(eventually([&] { return orchestrator.db().count_waiting_for_model() == 0; }, 500s))
      << model_status_summary(orchestrator.model_status());
  const fs::path arrived = home_.data_dir() / "models" / "Phi-4-mini-instruct-Q4_K_M.gguf";
  EXPECT_EQ(read_bytes(arrived), model_);
  EXPECT_EQ(load_config()["model_path"], arrived.string()) << "the configuration names the arrived file";
  EXPECT_EQ(model_state(orchestrator, "text"), "ready");
  for (const char* name : {"invoice.txt", "notes.md"}) {
    const auto record = orchestrator.db().get_file_by_path(docs_ / name);
    ASSERT_TRUE(record.has_value()) << name;
    EXPECT_FALSE(orchestrator.db().get_index_state(docs_ / name).value().waiting) << name;
    // The tiny model's summary may be empty; a tagged record always has a type.
    EXPECT_NE((*record)["document_type"], "") << name;
  }
  orchestrator.stop();
}

// A model file that does not load leaves the files waiting (no placeholder
// record); its replacement is loaded at once, without waiting for the hour-long
// pause, and the files are tagged.
TEST_F(ModelArrivalTest, BrokenModelLeavesFilesWaitingAndARepairedOneTagsThem) {
  const fs::path model_path = home_.root() / "model.gguf";
  test::write_text(model_path, std::string(1048576, 'x'));
  write_config({{"download_models", false}, {"model_path", model_path.string()}});

  ModelSupply supply;
  supply.retry = {1h, 1h};
  FileIndexerOrchestrator orchestrator(make_llama_backend(), supply);
  orchestrator._set_idle_unload_limit(0ms);
  orchestrator.start();
  orchestrator.start_model_downloads(false);

  ASSERT_TRUE(eventually([&] { return orchestrator.parked_count(ModelKind::text) == 2; }));
  EXPECT_EQ(orchestrator.db().count_waiting_for_model(), 2);
  EXPECT_EQ(found(orchestrator, "garden"), std::vector<std::string>{(docs_ / "notes.md").string()});
  EXPECT_EQ(model_state(orchestrator, "text"), "load_failed");
  EXPECT_EQ(model_status_summary(orchestrator.model_status()).rfind("Text model could not be loaded; next try in ", 0),
            0u)
      << model_status_summary(orchestrator.model_status());
  for (const char* name : {"invoice.txt", "notes.md"})
    EXPECT_EQ((*orchestrator.db().get_file_by_path(docs_ / name))["summary"], "") << name;

  const fs::path repaired = home_.root() / "repaired.gguf";
  test::write_text(repaired, model_);
  fs::rename(repaired, model_path);
  ASSERT_TRUE(eventually([&] { return orchestrator.db().count_waiting_for_model() == 0; }, 500s))
      << model_status_summary(orchestrator.model_status());
  EXPECT_EQ(model_state(orchestrator, "text"), "ready");
  orchestrator.stop();
}

}  // namespace
}  // namespace kavrel
