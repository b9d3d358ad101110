// The command channel inside one process: a real orchestrator over a real
// index file, the channel on a real loopback port, requests handed to
// _handle_command and the statistics text built from records.

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "service/channel_support.h"
#include "service/command_server.h"
#include "service/orchestrator.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace kavrel {
namespace {

class CommandServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = home_.root() / "docs";
    port_ = test::free_port();
    test::write_service_config(home_.config_dir(), home_.data_dir(), docs_, port_);
    orchestrator_ = std::make_unique<FileIndexerOrchestrator>();
    server_ = std::make_unique<CommandServer>(*orchestrator_, port_);
  }
  void TearDown() override {
    server_.reset();
    orchestrator_.reset();
  }

  std::string start_and_read_token() {
    server_->start();
    return test::read_text(home_.data_dir() / "command.token");
  }

  test::TempHome home_;
  fs::path docs_;
  int port_ = 0;
  std::unique_ptr<FileIndexerOrchestrator> orchestrator_;
  std::unique_ptr<CommandServer> server_;
};

TEST_F(CommandServerTest, TokenFileHoldsOnlyTheTokenOwnerOnlyAndChangesAtEachOpening) {
  const std::string first = start_and_read_token();
  ASSERT_TRUE(server_->is_open());
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
  struct stat info {};
  ASSERT_EQ(::stat((home_.data_dir() / "command.token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  server_->stop();
  EXPECT_FALSE(server_->is_open());
  EXPECT_EQ(test::read_text(home_.data_dir() / "command.token"), first) << "the file outlives the channel";
  EXPECT_FALSE(test::raw_request(port_, first + "\nSTATS").connected) << "closed channel refuses connections";
  EXPECT_EQ(server_->_handle_command(first + "\nPAUSE"), "ERROR Unauthorized") << "the token is forgotten";

  const std::string second = start_and_read_token();
  EXPECT_NE(second, first);
  EXPECT_EQ(test::raw_request(port_, second + "\nRESUME").text, "OK Resumed");
  EXPECT_EQ(test::raw_request(port_, first + "\nRESUME").text, "ERROR Unauthorized");
}

TEST_F(CommandServerTest, RequestsAnswerWithTheirReplies) {
  const std::string token = start_and_read_token();
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string last_changed = token;
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';

  struct Case {
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {token + "\nstats", "ERROR Unknown command: stats"},
      {token, "ERROR Unknown command: "},
      {token + "\n", "ERROR Unknown command: "},
      {token + "\r\nSTATS", "ERROR Unauthorized"},
      {token + "\nRESUME\r\n", "OK Resumed"},
      {token + "\n  RESUME \t", "OK Resumed"},
      {token + "\nREINDEX_ALL", "OK Full reindex enqueued (will run after pending tasks)"},
      {token + "\nREINDEX_ALL_FORCE", "OK Forced full reindex enqueued (will run after pending tasks)"},
      {token + "\nREINDEX_FILE|/data/a|b.pdf", "OK Reindex of '/data/a|b.pdf' enqueued"},
      {token + "\nREINDEX_FILE", "ERROR Unknown command: REINDEX_FILE"},
      {token + "\nCLEANUP", "OK Removed 0 missing files"},
      {token + "\nCLEANUP\nextra", "ERROR Unknown command: CLEANUP\nextra"},
      {upper + "\nSTATS", "ERROR Unauthorized"},
      {last_changed + "\nSTATS", "ERROR Unauthorized"},
      {token.substr(0, 63) + "\nSTATS", "ERROR Unauthorized"},
      {token + "0\nSTATS", "ERROR Unauthorized"},
      {" " + token + "\nSTATS", "ERROR Unauthorized"},
      {"\nSTATS", "ERROR Unauthorized"},
      {"STATS", "ERROR Unauthorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_->_handle_command(c.request), c.reply) << c.request;
  EXPECT_EQ(orchestrator_->get_queue_size(), 3) << "two full reindexes and one file";
}

TEST_F(CommandServerTest, PauseTwiceStaysPausedAndResumeReleases) {
  const std::string token = start_and_read_token();
  EXPECT_EQ(server_->_handle_command(token + "\nPAUSE"), "OK Paused");
  EXPECT_EQ(server_->_handle_command(token + "\nPAUSE"), "OK Paused");
  EXPECT_TRUE(orchestrator_->is_paused());
  EXPECT_NE(server_->_handle_command(token + "\nSTATS").find("\n  Paused: True\n"), std::string::npos);
  EXPECT_EQ(server_->_handle_command(token + "\nRESUME"), "OK Resumed");
  EXPECT_FALSE(orchestrator_->is_paused());
}

TEST_F(CommandServerTest, RejectedRequestIsLoggedWithoutTheToken) {
  const std::string token = start_and_read_token();
  test::LogCapture log;
  EXPECT_EQ(server_->_handle_command(token + "\r\nSTATS"), "ERROR Unauthorized");
  EXPECT_TRUE(log.contains("Command server rejected a request with an invalid or missing token"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(CommandServerTest, ReindexFileKeepsEveryBarAfterTheFirstInThePath) {
  const std::string token = start_and_read_token();
  const fs::path outside = home_.root() / "elsewhere" / "a|b.txt";
  test::write_text(outside, "Minutes of the meeting with Acme about the budget.");
  EXPECT_EQ(server_->_handle_command(token + "\nREINDEX_FILE|" + outside.string()),
            "OK Reindex of '" + outside.string() + "' enqueued");
  orchestrator_->run_once();  // the worker drains the queued task
  EXPECT_TRUE(orchestrator_->db().is_indexed(outside));
}

TEST_F(CommandServerTest, StatsOfAnEmptyIndex) {
  const std::string token = start_and_read_token();
  EXPECT_EQ(server_->_handle_command(token + "\nSTATS"),
            "Total files indexed: 0\n"
            "Unique document types: 0\n"
            "Last indexed: Never\n"
            "Unique tags: 0\n"
            "\n"
            "System status:\n"
            "  Running: False\n"
            "  Paused: False\n"
            "  Watcher active: False\n"
            "\n"
            "Model info:\n"
            "  Text model loaded: False\n"
            "  Vision model loaded: False\n"
            "  GPU enabled: False\n"
            "\n"
            "Configuration:\n"
            "  Watched folders: 1\n"
            "  File extensions: 2\n"
            "  Max file size: 50 MB");
}

TEST_F(CommandServerTest, StatsAfterIndexingListTypesExtensionsAndRecentFiles) {
  test::write_text(docs_ / "a.txt", "Invoice 42 from Acme.");
  test::write_text(docs_ / "c.txt", "Contract with Acme.");
  test::write_text(docs_ / "b.md", "# Notes");
  orchestrator_->run_once();
  const std::string token = start_and_read_token();
  const std::string text = server_->_handle_command(token + "\nSTATS");
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^Total files indexed: 3\nUnique document types: 1\n"
                       "Last indexed: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}\n")))
      << text;
  EXPECT_NE(text.find("\n\nFile extensions:\n  .txt: 2 files\n  .md: 1 files\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\nRecently indexed (last 5):\n  \u2022 "), std::string::npos) << text;
  EXPECT_NE(text.find("\n  Session indexed: 3\n  Session failed: 0\n\nModel info:"), std::string::npos)
      << text;
}

TEST(FormatStats, FullRecordLineForLine) {
  json types = json::object();
  for (int i = 12; i >= 1; --i) types["type" + std::to_string(i)] = i;
  const json stats = {
      {"database",
       {{"total_files", 78},
        {"by_document_type", types},
        {"last_indexed", "2026-01-02T03:04:05.000006"},
        {"unique_tags_count", 9}}},
      {"extensions", {{".pdf", 70}, {".txt", 8}}},
      {"recent_files", json::array({{{"file_name", "a.pdf"}, {"document_type", "invoice"}},
                                    {{"file_name", "b.txt"}},
                                    json::object()})},
      {"orchestrator",
       {{"is_running", true}, {"is_paused", false}, {"stats", {{"processed", 3}}}, {"watcher_active", true}}},
      {"model", {{"text_model_loaded", true}, {"vision_model_loaded", false}, {"use_gpu", true}}},
      {"config",
       {{"watched_folders", 2}, {"file_extensions", 14}, {"max_file_size_mb", 25.5}, {"use_gpu", true}}},
  };
  std::string expected =
      "Total files indexed: 78\n"
      "Unique document types: 12\n"
      "Last indexed: 2026-01-02T03:04:05.000006\n"
      "Unique tags: 9\n"
      "\n"
      "Document types:\n";
  for (int i = 12; i >= 3; --i)
    expected += "  type" + std::to_string(i) + ": " + std::to_string(i) + " files\n";
  expected +=
      "\n"
      "File extensions:\n"
      "  .pdf: 70 files\n"
      "  .txt: 8 files\n"
      "\n"
      "Recently indexed (last 5):\n"
      "  \u2022 a.pdf (invoice)\n"
      "  \u2022 b.txt (unknown)\n"
      "  \u2022 unknown (unknown)\n"
      "\n"
      "System status:\n"
      "  Running: True\n"
      "  Paused: False\n"
      "  Watcher active: True\n"
      "  Session indexed: 3\n"
      "  Session failed: 0\n"
      "\n"
      "Model info:\n"
      "  Text model loaded: True\n"
      "  Vision model loaded: False\n"
      "  GPU enabled: True\n"
      "\n"
      "Configuration:\n"
      "  Watched folders: 2\n"
      "  File extensions: 14\n"
      "  Max file size: 25.5 MB";
  EXPECT_EQ(CommandServer::_format_stats_response(stats), expected);
}

TEST(FormatStats, MissingValuesReadAsZeroNeverAndFalse) {
  EXPECT_EQ(CommandServer::_format_stats_response(json::object()),
            "Total files indexed: 0\n"
            "Unique document types: 0\n"
            "Last indexed: Never\n"
            "Unique tags: 0\n"
            "\n"
            "System status:\n"
            "  Running: False\n"
            "  Paused: False\n"
            "  Watcher active: False\n"
            "\n"
            "Model info:\n"
            "  Text model loaded: False\n"
            "  Vision model loaded: False\n"
            "  GPU enabled: False\n"
            "\n"
            "Configuration:\n"
            "  Watched folders: 0\n"
            "  File extensions: 0\n"
            "  Max file size: 50 MB");
}

TEST_F(CommandServerTest, PortInUseLeavesTheChannelClosedButTheTokenRewritten) {
  const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  test::write_text(home_.data_dir() / "command.token", "stale");

  test::LogCapture log;
  server_->start();
  EXPECT_FALSE(server_->is_open());
  EXPECT_TRUE(log.contains("Command server failed to bind to 127.0.0.1:" + std::to_string(port_) + ": "));
  EXPECT_TRUE(
      std::regex_match(test::read_text(home_.data_dir() / "command.token"), std::regex("[0-9a-f]{64}")));
  server_->stop();
  EXPECT_TRUE(log.contains("Command server stopped"));
  ::close(squatter);
}

}  // namespace
}  // namespace kavrel
