// Ctrl+C during a model download, raised as the signal it is on Linux.

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_fixture.h"
#include "http_test_server.h"

namespace fs = std::filesystem;
using kavrel::test::download;
using kavrel::test::Download;
using kavrel::test::HttpRequest;
using kavrel::test::HttpResponse;
using kavrel::test::HttpTestServer;
using ::testing::HasSubstr;

// Ctrl+C stops the transfer, keeps the partial file and says how to resume.
TEST_F(Download, InterruptKeepsThePartialFile) {
  HttpTestServer server([&](const HttpRequest& r) {
    HttpResponse response = HttpTestServer::serve_file(r, body_);
    response.drop_after = 500'000;
    // Ctrl+C once the received half is on disk: an interrupt before the first
    // byte arrived leaves nothing to keep.
    response.after_partial = [this] {
      for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (fs::file_size(part_, ec) >= 500'000 && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(getpid(), SIGINT);
    };
    return response;
  });
  const auto result = download(server.url("/file"), destination_);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.out, HasSubstr("\n\n  Download interrupted. Partial file kept at " + part_.string() +
                                    "\n  Re-run to resume.\n"));
  EXPECT_FALSE(fs::exists(destination_));
  EXPECT_EQ(fs::file_size(part_), 500'000u);

  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL) << "the previous Ctrl+C handling is restored";
}

