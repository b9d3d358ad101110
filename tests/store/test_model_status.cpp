// What every display says about the models, from the service's status record.

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "store/model_status.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Checks the sentences built from a status record and the reading back of that record from disk.
// The text tests build records with status() and pass a fixed current time, so that waiting times
// come out exactly. The file test writes records under a running and an impossible process id and
// reads each one back.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
// Gives seconds since the epoch, the form next_try takes: at(600s) is 1800000600.
long long at(std::chrono::seconds from_now) { return (kNow.time_since_epoch() + from_now) / 1s; }

// Takes both objects by value, so adding the model name leaves shared constants such as ready
// unchanged.
json status(json text, json vision) {
  text["model"] = "text";
  vision["model"] = "vision";
  return {{"pid", 1}, {"models", {text, vision}}};
}

TEST(ModelStatusText, SummaryAndLinesForEachState) {
  const json ready = {{"state", "ready"}};
  const json retry_10_min = {{"state", "download_retry"}, {"reason", "no network"}, {"next_try", at(600s)}};
  struct Case {
    json status;
    std::string summary;
  };
  // Sizes are in decimal gigabytes: 2491874272 bytes read as 2.5. A wait of 239 s shows as 4 min,
  // while 40 s stays in seconds. Two models in the same state share one sentence.
  const Case cases[] = {
      {status(ready, ready), ""},
      {status({{"state", "downloading"}, {"done", 1200000000}, {"total", 2491874272LL}},
              {{"state", "download_queued"}}),
       "Downloading the text model: 1.2 of 2.5 GB; Vision model: download queued"},
      {status(retry_10_min, retry_10_min), "Models not downloaded yet: no network; next try in 10 min"},
      {status(ready, {{"state", "download_retry"}, {"reason", "no network"}, {"next_try", at(40s)}}),
       "Vision model not downloaded yet: no network; next try in 40 s"},
      {status({{"state", "load_failed"}, {"next_try", at(239s)}}, ready),
       "Text model could not be loaded; next try in 4 min"},
      {status({{"state", "missing"}, {"files", {"Phi-4-mini-instruct-Q4_K_M.gguf"}}, {"directory", "/m"}}, ready),
       "Text model missing (downloads are off): put Phi-4-mini-instruct-Q4_K_M.gguf in /m"},
      {status(ready, {{"state", "not_downloading"}, {"files", {"v.gguf", "p.gguf"}}, {"directory", "/m"}}),
       "Vision model missing (this run does not download it): put v.gguf and p.gguf in /m"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_status_summary(c.status, kNow), c.summary) << c.status.dump();
  // The lines name each model, including a ready one, on which the summary stays silent.
  EXPECT_EQ(model_status_lines(status(ready, retry_10_min), kNow),
            (std::vector<std::string>{"Text model: ready",
                                      "Vision model not downloaded yet: no network; next try in 10 min"}));
}

// The record is trusted only while the service that wrote it runs.
TEST(ModelStatusFile, ReadBackWhileItsWriterRuns) {
  test::TempHome home;
  EXPECT_FALSE(read_model_status().has_value());
  json mine = status({{"state", "ready"}}, {{"state", "ready"}});
  // This test process is certainly running, so its own id stands for a live writer.
  mine["pid"] = static_cast<long long>(::getpid());
  write_model_status(mine);
  EXPECT_EQ(read_model_status(), mine);
  // Differs from the accepted record in the pid alone, so nothing else can cause the rejection.
  json gone = mine;
  gone["pid"] = 999999999;  // beyond any pid the kernel hands out
  write_model_status(gone);
  EXPECT_FALSE(read_model_status().has_value());
}

}  // namespace
}  // namespace kavrel
