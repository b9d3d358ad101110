// A document's handle given to the real worker (kavrel-extract --worker) is
// closed there whatever the request that came with it: one the worker cannot
// use still leaves the file free, which an exclusive open shows (Windows
// refuses it while any handle to the file is open, in any process).
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "extract/document_file.h"
#include "extract/extract_fixtures.h"
#include "extract/worker_channel.h"
#include "platform/confined_child.h"

namespace kavrel {
namespace {

using test::TempDir;

bool opens_exclusively(const std::filesystem::path& path) {
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(handle);
  return true;
}

platform::ChildSpec worker_spec() {
  platform::ChildSpec spec;
  spec.program = KAVREL_EXTRACT_PATH;
  spec.arguments = {"--worker", "512", "60", "6"};  // 6: spdlog's "off"
  spec.limits.memory_mb = 512;
  spec.limits.processor_time = std::chrono::seconds(60);
  return spec;
}

// The reply's JSON, or nullopt when the worker ended instead.
std::optional<nlohmann::json> reply_to(platform::ConfinedChild& child, const std::string& request) {
  ChildEnd end(child);
  if (!write_frame(end, FrameType::kRequest, request)) return std::nullopt;
  std::string payload;
  if (read_frame(end, FrameType::kReply, 1u << 20, payload, std::nullopt) != ReadStatus::kOk) return std::nullopt;
  return nlohmann::json::parse(payload);
}

nlohmann::json text_request(std::uint64_t document, const nlohmann::json& name) {
  return {{"kind", "text"}, {"document", document}, {"name", name},
          {"max_chars", 1000}, {"max_content_chars", 1000}, {"max_ocr_pages", 0}};
}

TEST(WorkerHandles, AHandleWithAnUnusableRequestIsClosedInTheWorker) {
  struct Case {
    const char* what;
    std::function<std::string(std::uint64_t)> request;
    bool worker_ends;  // only ending closes a handle whose number cannot be read
  };
  const Case cases[] = {
      {"a name that is no text", [](std::uint64_t n) { return text_request(n, 7).dump(); }, false},
      {"no kind", [](std::uint64_t n) { return nlohmann::json{{"document", n}, {"name", "a.txt"}}.dump(); }, false},
      {"no JSON", [](std::uint64_t n) { return "{\"document\": " + std::to_string(n) + ", \"kind\": "; }, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.write("документ.txt", "words in the file");
    platform::ConfinedChild child(worker_spec());
    std::uint64_t number = 0;
    {
      const DocumentFile document(path);  // opened as the service opens it
      ASSERT_TRUE(document.ok()) << document.error();
      number = child.give(document.handle());
    }
    ASSERT_FALSE(opens_exclusively(path)) << "the worker holds no handle to the file";
    const auto reply = reply_to(child, c.request(number));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->contains("error")) << reply->dump();
    if (c.worker_ends) {
      // It serves no more: the next request finds it gone.
      ASSERT_FALSE(reply_to(child, text_request(0, "next.txt").dump()).has_value());
      child.wait();
    }
    EXPECT_TRUE(opens_exclusively(path));
    if (!c.worker_ends) {
      // The worker still serves the next request.
      const DocumentFile next(dir.write("next.txt", "still serving"));
      const auto served = reply_to(child, text_request(child.give(next.handle()), "next.txt").dump());
      ASSERT_TRUE(served.has_value());
      EXPECT_EQ(served->value("text", std::string()), "still serving") << served->dump();
    }
  }
}

}  // namespace
}  // namespace kavrel
