// The command channel inside one process: a real orchestrator over a real
// index file, the channel on a real loopback port, requests handed to
// _handle_command and the statistics text built from records.

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/channel_support.h"
#include "service/command_protocol.h"
#include "service/command_server.h"
#include "service/orchestrator.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace kavrel {
namespace {

// Runs the command server in the test process and checks what it answers, logs and leaves on disk.
// The fixture puts a config in a temporary home and builds an orchestrator and a server over it; a
// test then starts the server, reads the token it wrote and either talks over the port or calls
// _handle_command directly, which skips the proofs. Both routes act on the one orchestrator, so a
// PAUSE sent over the wire shows in is_paused() and in a later STATS. The formatter, the throttled
// counter and the client's distrust of a false service are tested without the fixture.
class CommandServerTest : public ::testing::Test {
 protected:
  // The orchestrator is built without arguments, so the config has to be on disk first. The server
  // is built but not started, which lets a test occupy the port, capture the log or index files
  // beforehand.
  void SetUp() override {
    docs_ = home_.root() / "docs";
    port_ = test::free_port();
    test::write_service_config(home_.config_dir(), home_.data_dir(), docs_, port_);
    orchestrator_ = std::make_unique<FileIndexerOrchestrator>();
    server_ = std::make_unique<CommandServer>(*orchestrator_, port_);
  }
  // The server was given a reference to the orchestrator and must be gone before it; the reverse
  // order would leave that reference dangling.
  void TearDown() override {
    server_.reset();
    orchestrator_.reset();
  }

  // The token is good only for the present opening: after a stop and another start, a string
  // returned earlier no longer proves anything. The file is returned as it stands, so a test that
  // cares whether the start succeeded checks is_open() as well.
  std::string start_and_read_token() {
    server_->start();
    return test::read_text(home_.data_dir() / "command.token");
  }

  // Declared first and so destroyed last: the orchestrator and the server use files under this
  // directory.
  test::TempHome home_;
  fs::path docs_;
  int port_ = 0;
  std::unique_ptr<FileIndexerOrchestrator> orchestrator_;
  std::unique_ptr<CommandServer> server_;
};

TEST_F(CommandServerTest, TokenFileHoldsOnlyTheTokenOwnerOnlyAndChangesAtEachOpening) {
  const std::string first = start_and_read_token();
  ASSERT_TRUE(server_->is_open());
  // regex_match has to cover the whole text, so even a trailing newline after the 64 digits would
  // fail.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
  struct stat info {};
  ASSERT_EQ(::stat((home_.data_dir() / "command.token").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. What remains must be exactly read and write
  // for the owner, with nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  server_->stop();
  EXPECT_FALSE(server_->is_open());
  EXPECT_EQ(test::read_text(home_.data_dir() / "command.token"), first) << "the file outlives the channel";
  EXPECT_FALSE(test::RawSession(port_).connected()) << "closed channel refuses connections";

  const std::string second = start_and_read_token();
  EXPECT_NE(second, first);
  EXPECT_EQ(test::ask_channel(port_, second, "RESUME"), "OK Resumed");
  EXPECT_EQ(test::ask_channel(port_, first, "RESUME"), "<no answer>") << "the old token proves nothing";
  // This session signs with the old token and sends its command regardless, so the refusal comes
  // from the server's check and not from a client that gave up.
  test::RawSession stale(port_);
  ASSERT_TRUE(stale.greet());
  stale.send(stale.signed_command(first, "RESUME"));
  EXPECT_EQ(stale.read_all(), "ERROR Unauthorized");
}

TEST_F(CommandServerTest, CommandsAnswerWithTheirReplies) {
  start_and_read_token();
  // The cases fix the parsing rules: white space around a command is dropped, but a newline inside
  // it stays and makes the command unknown. Names are case-sensitive, and REINDEX_FILE without a
  // bar is not a command. The path begins after the first bar and may contain more, as in
  // /data/a|b.pdf.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stats", "ERROR Unknown command: stats"},
      {"", "ERROR Unknown command: "},
      {"RESUME\r\n", "OK Resumed"},
      {"  RESUME \t", "OK Resumed"},
      {"REINDEX_ALL", "OK Full reindex enqueued (will run after pending file tasks, ahead of tagging)"},
      {"REINDEX_ALL_FORCE", "OK Forced full reindex enqueued (will run after pending file tasks, ahead of tagging)"},
      {"REINDEX_FILE|/data/a|b.pdf", "OK Reindex of '/data/a|b.pdf' enqueued"},
      {"REINDEX_FILE", "ERROR Unknown command: REINDEX_FILE"},
      {"CLEANUP", "OK Removed 0 missing files"},
      {"CLEANUP\nextra", "ERROR Unknown command: CLEANUP\nextra"},
  };
  for (const auto& [command, reply] : cases) EXPECT_EQ(server_->_handle_command(command), reply) << command;
  // The plain and the forced reindex stay two separate tasks, and the file makes the third.
  // CLEANUP replies with its result at once and adds nothing to the queue.
  EXPECT_EQ(orchestrator_->get_queue_size(), 3) << "two full reindexes and one file";
}

// The proofs on the wire: only a client that holds the token gets its command
// carried out, whatever it sends instead, and the token itself never travels.
TEST_F(CommandServerTest, OnlyAProvenCommandIsCarriedOut) {
  const std::string token = start_and_read_token();
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string last_changed = token;
  // The replacement always differs from the digit it replaces: a final 0 becomes 1, and another
  // digit such as 7 becomes 0.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';

  // The service's own proof checks out for a client that holds the token.
  test::RawSession honest(port_);
  ASSERT_TRUE(honest.greet());
  // The test computes the proof anew from the token and both nonces, so a service that sent some
  // other 64 digits would be caught here.
  EXPECT_EQ(honest.service_proof_text, service_proof(token, honest.client_nonce, honest.service_nonce));
  // Kept for a replay further down. It is bound to this connection's two nonces, so the same bytes
  // prove nothing after another greeting.
  const std::string recorded = honest.signed_command(token, "PAUSE");
  // This pause is also the marker for the rest of the test: if one of the refused RESUME requests
  // below were carried out, is_paused() would turn false.
  honest.send(recorded);
  EXPECT_EQ(honest.read_all(), "OK Paused");

  struct Case {
    const char* what;
    // A function and not a fixed string, because the nonces that go into the proof are known only
    // once the session has greeted.
    std::function<std::string(test::RawSession&)> second_message;  // sent after a proper greeting
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"token in capitals", [&](auto& s) { return s.signed_command(upper, "RESUME"); }, "ERROR Unauthorized"},
      {"last digit changed", [&](auto& s) { return s.signed_command(last_changed, "RESUME"); },
       "ERROR Unauthorized"},
      {"recorded proof replayed", [&](auto&) { return recorded; }, "ERROR Unauthorized"},
      {"command swapped under a proof",
       [&](auto& s) {
         std::string message = s.signed_command(token, "PAUSE");
         // The command is the end of the message, and PAUSE and CLEAN both have five bytes. The
         // stated length therefore still fits, and the proof alone gives the swap away.
         return message.replace(message.size() - 5, 5, "CLEAN");
       },
       "ERROR Unauthorized"},
      {"the token itself", [&](auto&) { return token + " 6\nRESUME"; }, "ERROR Unauthorized"},
      {"no length",
       [&](auto& s) { return client_proof(token, s.client_nonce, s.service_nonce, "RESUME") + "\n"; },
       "ERROR Unauthorized"},
      {"lower-case command", [&](auto& s) { return s.signed_command(token, "stats"); },
       "ERROR Unknown command: stats"},
      {"command of 4,097 bytes",
       [&](auto& s) { return s.signed_command(token, "REINDEX_FILE|/" + std::string(4096 - 13, 'a')); },
       "ERROR Request too large (at most 4096 bytes)"},
  };
  // Every case gets a connection of its own, since a proof belongs to one pair of nonces and
  // read_all() reads until the conversation is over.
  for (const auto& c : cases) {
    test::RawSession session(port_);
    ASSERT_TRUE(session.greet()) << c.what;
    session.send(c.second_message(session));
    EXPECT_EQ(session.read_all(), c.reply) << c.what;
  }
  // "REINDEX_FILE|/" has 14 bytes, so 4082 more make exactly 4096, the largest command accepted;
  // the refused case above has 4083 more, 4097 in total. The path starts at offset 13, just after
  // the bar, which is why the expected reply uses substr(13).
  const std::string longest = "REINDEX_FILE|/" + std::string(4096 - 14, 'a');
  EXPECT_EQ(test::ask_channel(port_, token, longest), "OK Reindex of '" + longest.substr(13) + "' enqueued");
  EXPECT_TRUE(orchestrator_->is_paused()) << "no RESUME got through";

  // Requests in the old form, with the token in the clear, are refused.
  test::RawSession old_form(port_);
  old_form.send(token + "\nRESUME");
  EXPECT_EQ(old_form.read_all(), "ERROR Unauthorized");
  test::RawSession long_greeting(port_);
  // There is no newline in these 5000 bytes, so the limit must also hold while the server is still
  // looking for the end of the greeting.
  long_greeting.send(std::string(5000, 'x'));
  EXPECT_EQ(long_greeting.read_all(), "ERROR Request too large (at most 4096 bytes)");
  // The old-form request also asked for RESUME, so the state is checked once more after it.
  EXPECT_TRUE(orchestrator_->is_paused());
}

TEST_F(CommandServerTest, RequestArrivingInPiecesIsReadToItsEnd) {
  const std::string token = start_and_read_token();
  test::RawSession session(port_);
  const std::string nonce = random_hex(32);
  const std::string greeting = std::string(CHANNEL_GREETING) + " " + nonce + "\n";
  // The greeting is cut after ten bytes, and the pause lets the first piece arrive alone; sent
  // back to back, the two could be received as one.
  session.send(greeting.substr(0, 10));
  std::this_thread::sleep_for(200ms);
  session.send(greeting.substr(10));
  const std::string line = session.read_line();
  // 64 digits of nonce, one space and 64 digits of proof make 129 characters; read_line() leaves
  // out the newline.
  ASSERT_EQ(line.size(), 129u) << line;
  // The greeting was sent by hand instead of through greet(), so the nonces that signed_command()
  // works with have to be filled in here.
  session.client_nonce = nonce;
  session.service_nonce = line.substr(0, 64);
  const std::string message = session.signed_command(token, "PAUSE");
  // The first piece ends two bytes after the newline: it holds the whole header line and "PA", and
  // "USE" follows later. The server has to wait for the length announced in the header instead of
  // taking what has arrived as the command.
  const auto split = message.find('\n') + 3;
  session.send(message.substr(0, split));
  std::this_thread::sleep_for(200ms);
  session.send(message.substr(split));
  EXPECT_EQ(session.read_all(), "OK Paused");
}

// Another program on the port gets neither the token nor the command, and
// cannot pass its own reply off as the service's.
TEST(CommandClient, ProgramOnThePortThatCannotProveItselfIsNotBelieved) {
  const int port = test::free_port();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string token = random_hex(32);
  // Two ways to lie: a bare reply with no proof, and a first line of the right shape, 64 digits, a
  // space and 64 digits, whose proof is random, followed by the same reply.
  const std::vector<std::string> answers = {
      "OK Removed 0 missing files",
      random_hex(32) + " " + random_hex(32) + "\nOK Removed 0 missing files",
  };
  // Written by the impostor thread and read here only after join(), so it needs no lock.
  std::string heard;
  std::thread impostor([&] {
    for (const auto& answer : answers) {
      // One connection is accepted per answer, so the loop below must connect exactly as often, or
      // join() would wait for ever.
      const int client = ::accept(listener, nullptr, nullptr);
      char buffer[4096];
      pollfd pfd{client, POLLIN, 0};
      // Whatever the client sends is recorded and answered. The loop ends when the client closes,
      // which makes recv return 0, or stays silent for 500 ms.
      while (::poll(&pfd, 1, 500) > 0) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        heard.append(buffer, static_cast<std::size_t>(n));
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  });
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const ChannelReply reply = exchange_command(port, token, "CLEANUP", 3s);
    EXPECT_EQ(reply.outcome, ChannelReply::Outcome::impostor) << answers[i];
    // The forged "OK Removed 0 missing files" must not reach the caller even as text beside the
    // impostor outcome.
    EXPECT_EQ(reply.text, "");
  }
  impostor.join();
  ::close(listener);
  // What the client sent across both connections may contain neither the token nor the command,
  // since it has to stop once the service's proof fails.
  EXPECT_EQ(heard.find(token), std::string::npos);
  EXPECT_EQ(heard.find("CLEANUP"), std::string::npos);
}

TEST_F(CommandServerTest, IdleConnectionsDelayAValidRequestByOneDeadlineAtMost) {
  const std::string token = start_and_read_token();
  // More idle connections than the pool has threads, as a script of another program might hold.
  std::vector<std::unique_ptr<test::RawSession>> idle;
  // Three times the pool size: if an idle connection occupied a thread until its deadline, the
  // request below would have to sit through several rounds of deadlines.
  for (int i = 0; i < 3 * CommandServer::POOL_SIZE; ++i)
    idle.push_back(std::make_unique<test::RawSession>(port_));
  // One attempt of our client, with the time-out it uses, is answered.
  const ChannelReply reply = exchange_command(port_, token, "PAUSE", 3s);
  // The 3 s given to the client are the measure here: a longer delay would end in some other
  // outcome than answered.
  EXPECT_EQ(reply.outcome, ChannelReply::Outcome::answered);
  EXPECT_EQ(reply.text, "OK Paused");
  // Each idle one is closed without a word.
  for (auto& session : idle) EXPECT_EQ(session->read_all(5s), "");
}

// Connections that open and hold, and one that sends garbage a byte at a
// time, cost a proven command no more than a second; the server closes them
// at their deadline and says so in one line with the count.
TEST_F(CommandServerTest, FloodOfHoldingAndSlowConnectionsDelaysACommandByASecondAtMostAndIsLoggedOnce) {
  const std::string token = start_and_read_token();
  // Set up before the flood, so that the report of the closed connections cannot be missed.
  test::LogCapture log;
  std::vector<std::unique_ptr<test::RawSession>> holding;
  for (int i = 0; i < 64; ++i) holding.push_back(std::make_unique<test::RawSession>(port_));
  // Atomic because the test thread clears it while the dribbler reads it.
  std::atomic<bool> flooding{true};
  std::thread dribbler([&] {
    test::RawSession slow(port_);
    while (flooding) {
      // A byte every 50 ms keeps this connection active without ever completing a request.
      // Activity must not buy it more time than the silent ones get.
      slow.send("G");
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(100ms);  // the flood is in place
  const auto asked = std::chrono::steady_clock::now();
  const ChannelReply reply = exchange_command(port_, token, "STATS", 3s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(reply.outcome, ChannelReply::Outcome::answered);
  // The text is checked too, so that a quick error reply does not pass for a quick answer.
  EXPECT_NE(reply.text.find("Total files indexed: 0"), std::string::npos) << reply.text;
  EXPECT_LE(took, 1s);
  for (auto& session : holding) EXPECT_EQ(session->read_all(10s), "");
  // The dribbler is joined before the first ASSERT that follows. A failed ASSERT returns from the
  // test, and destroying a thread that is still joinable terminates the program.
  flooding = false;
  dribbler.join();

  const std::regex closed("closed (\\d+) connections that sent no valid request");
  // Reads the captured log afresh on every call and returns the count from each matching line, so
  // the size of the result is the number of reports.
  const auto report_lines = [&] {
    std::vector<std::int64_t> counts;
    for (const auto& line : log.lines()) {
      std::smatch match;
      if (std::regex_search(line, match, closed)) counts.push_back(std::stoll(match[1]));
    }
    return counts;
  };
  // The report may come some time after the connections were closed, so it is awaited for up to
  // 200 times 50 ms, which is 10 s.
  for (int i = 0; i < 200 && report_lines().empty(); ++i) std::this_thread::sleep_for(50ms);
  const auto counts = report_lines();
  ASSERT_EQ(counts.size(), 1u);
  // The 64 silent connections and the dribbling one make 65, so the slow sender has to be among
  // those closed.
  EXPECT_GE(counts[0], 65);
}

TEST_F(CommandServerTest, RejectionsAreLoggedOnceWithTheirCountAndNeverShowTheToken) {
  const std::string token = start_and_read_token();
  test::LogCapture log;
  for (int i = 0; i < 20; ++i) {
    test::RawSession session(port_);
    // The token goes out in the clear here on purpose: a log line that quoted the request would
    // show it, and the search below would find it.
    session.send(token + "\nSTATS");
    EXPECT_EQ(session.read_all(), "ERROR Unauthorized");
  }
  // Stopped before the log is read, so that rejections still held back by the throttling have been
  // reported by the time they are added up.
  server_->stop();
  // Every rejection is counted in some line, in far fewer lines than rejections.
  std::int64_t counted = 0;
  int lines = 0;
  // A report either speaks of "a request", which counts as one, or gives a number, with or without
  // "more". No line fits both patterns, so none is counted twice. One single report and one of 19
  // more, for example, give 20 in two lines.
  const std::regex many("rejected (\\d+) (more )?requests with an invalid or missing token");
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    std::smatch match;
    if (line.find("Command server rejected a request with an invalid or missing token") !=
        std::string::npos) {
      ++counted;
      ++lines;
    } else if (std::regex_search(line, match, many)) {
      counted += std::stoll(match[1]);
      ++lines;
    }
  }
  EXPECT_EQ(counted, 20);
  EXPECT_LE(lines, 4);
}

// add() returns how many events to report now, or 0 to hold the event back. With 10 s between
// reports, the first event gives 1, those at 1 s and 9 s are held, and the one at 10 s gives 3:
// two held and itself. The event at 12 s is held until take_unreported() fetches it, after which
// nothing is left. At 25 s, 15 s after the last report from add(), the new event counts alone.
// Times are passed in, so the test never sleeps.
TEST(ThrottledCount, FirstAtOnceThenAtMostOncePerIntervalWithTheCount) {
  using Clock = ThrottledCount::Clock;
  ThrottledCount count(std::chrono::seconds(10));
  const Clock::time_point t0{};
  EXPECT_EQ(count.add(t0), 1);
  EXPECT_EQ(count.add(t0 + 1s), 0);
  EXPECT_EQ(count.add(t0 + 9s), 0);
  EXPECT_EQ(count.add(t0 + 10s), 3);
  EXPECT_EQ(count.add(t0 + 12s), 0);
  EXPECT_EQ(count.take_unreported(), 1);
  EXPECT_EQ(count.take_unreported(), 0);
  EXPECT_EQ(count.add(t0 + 25s), 1);
}

TEST_F(CommandServerTest, PauseTwiceStaysPausedAndResumeReleases) {
  start_and_read_token();
  EXPECT_EQ(server_->_handle_command("PAUSE"), "OK Paused");
  EXPECT_EQ(server_->_handle_command("PAUSE"), "OK Paused");
  EXPECT_TRUE(orchestrator_->is_paused());
  EXPECT_NE(server_->_handle_command("STATS").find("\n  Paused: True\n"), std::string::npos);
  // One RESUME undoes two PAUSEs: pausing is a state and not a count.
  EXPECT_EQ(server_->_handle_command("RESUME"), "OK Resumed");
  EXPECT_FALSE(orchestrator_->is_paused());
}

TEST_F(CommandServerTest, ReindexFileKeepsEveryBarAfterTheFirstInThePath) {
  start_and_read_token();
  // The file lies outside the watched docs folder, so only the explicit request can bring it into
  // the index. Cut at its own bar, the path would end in "/a" and name a file that does not exist.
  const fs::path outside = home_.root() / "elsewhere" / "a|b.txt";
  test::write_text(outside, "Minutes of the meeting with Acme about the budget.");
  EXPECT_EQ(server_->_handle_command("REINDEX_FILE|" + outside.string()),
            "OK Reindex of '" + outside.string() + "' enqueued");
  orchestrator_->run_once();  // the worker drains the queued task
  EXPECT_TRUE(orchestrator_->db().is_indexed(outside));
}

TEST_F(CommandServerTest, StatsOfAnEmptyIndex) {
  start_and_read_token();
  // The model files of this test are no models: each is tried again within the minute.
  const std::regex retry("  (Text|Vision) model could not be loaded; next try in \\d+ s\n");
  const std::string stats = server_->_handle_command("STATS");
  // Exactly two retry lines must be there. They are counted first and then removed, because their
  // seconds vary from run to run and the rest is compared as one exact text.
  EXPECT_EQ(std::distance(std::sregex_iterator(stats.begin(), stats.end(), retry), std::sregex_iterator()), 2)
      << stats;
  EXPECT_EQ(std::regex_replace(stats, retry, ""),
            "Total files indexed: 0\n"
            "Unique document types: 0\n"
            "Last indexed: Never\n"
            "Unique tags: 0\n"
            "Waiting for the model: 0\n"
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
  // Indexing runs to its end before the statistics are asked for, so the counts below are settled.
  orchestrator_->run_once();
  start_and_read_token();
  const std::string text = server_->_handle_command("STATS");
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^Total files indexed: 3\nUnique document types: 1\n"
                       "Last indexed: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}\n")))
      << text;
  // The extension with more files comes first: two .txt before one .md.
  EXPECT_NE(text.find("\n\nFile extensions:\n  .txt: 2 files\n  .md: 1 files\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\nRecently indexed (last 5):\n  \u2022 "), std::string::npos) << text;
  EXPECT_NE(text.find("\n  Session indexed: 3\n  Session failed: 0\n\nModel info:"), std::string::npos)
      << text;
}

TEST(FormatStats, FullRecordLineForLine) {
  json types = json::object();
  // Inserted from type12 down to type1, each with its own number as count; ordered_json keeps that
  // order, so the record arrives with the largest count first.
  for (int i = 12; i >= 1; --i) types["type" + std::to_string(i)] = i;
  // Some values are left out on purpose: the second recent file has no type, the third has neither
  // name nor type, and the session statistics have no failed count.
  const json stats = {
      {"database",
       {{"total_files", 78},
        {"by_document_type", types},
        {"last_indexed", "2026-01-02T03:04:05.000006"},
        {"unique_tags_count", 9},
        {"waiting_for_model", 4}}},
      {"extensions", {{".pdf", 70}, {".txt", 8}}},
      {"recent_files", json::array({{{"file_name", "a.pdf"}, {"document_type", "invoice"}},
                                    {{"file_name", "b.txt"}},
                                    json::object()})},
      {"orchestrator",
       {{"is_running", true}, {"is_paused", false}, {"stats", {{"processed", 3}}}, {"watcher_active", true}}},
      {"model", {{"text_model_loaded", true}, {"vision_model_loaded", false}, {"use_gpu", true}}},
      {"models",
       {{"pid", 1},
        {"models", json::array({{{"model", "text"}, {"state", "ready"}},
                                {{"model", "vision"}, {"state", "downloading"}, {"done", 1200000000},
                                 {"total", 4681089792LL}}})}}},
      {"config",
       {{"watched_folders", 2}, {"file_extensions", 14}, {"max_file_size_mb", 25.5}, {"use_gpu", true}}},
  };
  std::string expected =
      "Total files indexed: 78\n"
      "Unique document types: 12\n"
      "Last indexed: 2026-01-02T03:04:05.000006\n"
      "Unique tags: 9\n"
      "Waiting for the model: 4\n"
      "\n"
      "Document types:\n";
  // Only ten of the twelve types are listed, type12 down to type3, while the line above still
  // reports 12 unique types.
  for (int i = 12; i >= 3; --i)
    expected += "  type" + std::to_string(i) + ": " + std::to_string(i) + " files\n";
  // Missing names and types read as "unknown", and the missing failed count as 0. Download sizes
  // are in units of 10^9 bytes with one decimal, so 4681089792 becomes 4.7. The file size limit
  // keeps its fraction, 25.5.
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
      "  Text model: ready\n"
      "  Downloading the vision model: 1.2 of 4.7 GB\n"
      "\n"
      "Configuration:\n"
      "  Watched folders: 2\n"
      "  File extensions: 14\n"
      "  Max file size: 25.5 MB";
  EXPECT_EQ(CommandServer::_format_stats_response(stats), expected);
}

TEST(FormatStats, NamesFromTheDiskCannotDriveTheTerminal) {
  // Control characters are placed in each kind of name that gets printed: a document type, an
  // extension, a file name and the type of a recent file. The newline in "a\nb" matters as well,
  // since printed raw it could fake a line of the statistics.
  const json stats = {
      {"database", {{"total_files", 1}, {"by_document_type", {{"memo\x1b[2J", 1}}}}},
      {"extensions", {{".t\x07xt", 1}}},
      {"recent_files",
       json::array({{{"file_name", "\x1b]0;owned\x07\x1b[2J.txt"}, {"document_type", "a\nb"}}})},
  };
  const std::string text = CommandServer::_format_stats_response(stats);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  // The doubled backslashes stand for literal text: the escape byte must appear as the four
  // characters \x1b, so the name stays readable without acting on the terminal.
  EXPECT_NE(text.find("\n  memo\\x1b[2J: 1 files\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  .t\\x07xt: 1 files\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \u2022 \\x1b]0;owned\\x07\\x1b[2J.txt (a\\x0ab)\n"), std::string::npos) << text;
}

TEST(FormatStats, MissingValuesReadAsZeroNeverAndFalse) {
  // Sections for types, extensions and recent files vanish with their headings when there is
  // nothing to list. The file size limit is the exception among the numbers: it falls back to 50
  // MB and not to 0.
  EXPECT_EQ(CommandServer::_format_stats_response(json::object()),
            "Total files indexed: 0\n"
            "Unique document types: 0\n"
            "Last indexed: Never\n"
            "Unique tags: 0\n"
            "Waiting for the model: 0\n"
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

TEST_F(CommandServerTest, PortInUseLeavesTheChannelClosedAndTheTokenFileAlone) {
  const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  // A recognisable old token is put in place first, so that a start which rewrote or deleted the
  // file would show.
  test::write_text(home_.data_dir() / "command.token", "stale");

  test::LogCapture log;
  server_->start();
  EXPECT_FALSE(server_->is_open());
  EXPECT_TRUE(log.contains("Command server failed to bind to 127.0.0.1:" + std::to_string(port_) + ": "));
  EXPECT_EQ(test::read_text(home_.data_dir() / "command.token"), "stale")
      << "no client may take a token to the program on the port";
  ASSERT_TRUE(server_->bind_error().has_value());

  // The same failure seen through the orchestrator's own channel, which must report the address
  // and port along with the reason.
  orchestrator_->start_command_server();
  const auto reported = orchestrator_->command_channel_error();
  ASSERT_TRUE(reported.has_value());
  EXPECT_TRUE(reported->starts_with("127.0.0.1:" + std::to_string(port_) + ": ")) << *reported;
  orchestrator_->stop_command_server();

  server_->stop();
  EXPECT_TRUE(log.contains("Command server stopped"));
  ::close(squatter);
  // The same server object can be started again once the port is free: the earlier bind error is
  // cleared, and "stale" gives way to a proper token.
  server_->start();
  EXPECT_TRUE(server_->is_open());
  EXPECT_FALSE(server_->bind_error().has_value());
  EXPECT_TRUE(
      std::regex_match(test::read_text(home_.data_dir() / "command.token"), std::regex("[0-9a-f]{64}")));
}

}  // namespace
}  // namespace kavrel
