// The command channel of a real `kavrelcli --no-tray` service, and the
// maintenance command line with and without a running service. Every
// program runs as a child process in a temporary home.

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/channel_support.h"
#include "store/instance_lock.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavrel::test::ChildProgram;
using kavrel::test::ProgramResult;

namespace {

// A direct run prints this announcement first, so its presence or absence in the output tells
// whether a command ran in its own process or went to a service.
const std::string kNoService = "No running indexer found. Running maintenance command directly...\n\n";
const std::string kDashes(60, '-');

ProgramResult kavrelcli(const std::vector<std::string>& args) {
  return kavrel::test::run_program(KAVRELCLI_PATH, args, std::chrono::seconds(60));
}

// Without a line feed find() gives npos, and substr() then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Inodes of the sockets that process `pid` holds open.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  // Each entry here is a link named after a descriptor; for a socket the link target carries the
  // inode number.
  const fs::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // With the error code, a process that is gone or unreadable gives an empty range here, so the
  // result is an empty set.
  for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
    // A descriptor closed since the listing gives an empty target, which fails the prefix test
    // below.
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    // The prefix has 8 characters and the closing bracket 1. For "socket:[12345]", 14 characters
    // long, substr(8, 5) leaves "12345".
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// One row of a /proc/net table, reduced to the columns that the tests compare.
struct BoundSocket {
  std::string table;
  std::string local;  // hex address:port as the kernel lists it
  std::string state;
};

// Every TCP or UDP socket of `pid` that has a local port (listening or bound).
std::vector<BoundSocket> bound_sockets(pid_t pid) {
  const auto inodes = socket_inodes(pid);
  std::vector<BoundSocket> found;
  // The kernel lists IPv4 and IPv6 sockets in separate tables, so all four are needed to notice a
  // socket bound on either family.
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::istringstream lines(kavrel::test::read_text(std::string("/proc/net/") + table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      // Columns are split at white space. The queue pair and the timer pair are each joined by a
      // colon and count as one field, which makes the inode the tenth.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // These tables also list sockets of other processes; matching the inode picks out those that
      // belong to the given one.
      if (inodes.count(inode)) found.push_back({table, local, state});
    }
  }
  return found;
}

// One running service shared by the tests of the channel's behaviour.
class ServiceChannelTest : public ::testing::Test {
 protected:
  // Starting a service is slow, so it happens once for the suite. The port must be in the
  // configuration before the child starts, because the child reads it from there.
  static void SetUpTestSuite() {
    home_ = new kavrel::test::TempHome();
    port_ = kavrel::test::free_port();
    kavrel::test::write_service_config(home_->config_dir(), home_->data_dir(), home_->root() / "docs", port_);
    service_ = new ChildProgram(KAVRELCLI_PATH, {"--no-tray", "--verbose"}, home_->root(), "service");
    // This log line shows that the channel accepts connections. The token file is read after it,
    // so that the service has had time to write it.
    ASSERT_TRUE(service_->wait_for_log("Command server listening on 127.0.0.1:" + std::to_string(port_), 60s))
        << service_->err();
    token_ = kavrel::test::read_text(home_->data_dir() / "command.token");
  }
  static void TearDownTestSuite() {
    // The child goes first: its destructor kills and reaps a process that still works inside the
    // temporary home.
    delete service_;
    delete home_;
  }
  void TearDown() override {
    // Checked after each test, so a request that brings the shared service down is blamed on the
    // test that sent it and not on the next one.
    EXPECT_FALSE(service_->exited()) << "the service stays up\n" << service_->err();
  }

  static std::string ask(const std::string& token, const std::string& command) {
    return kavrel::test::ask_channel(port_, token, command);
  }

  // Static because googletest builds a new fixture object for each test, while the service has to
  // outlive them.
  static inline kavrel::test::TempHome* home_ = nullptr;
  static inline ChildProgram* service_ = nullptr;
  static inline int port_ = 0;
  static inline std::string token_;
};

TEST_F(ServiceChannelTest, HostileAndMalformedRequests) {
  ASSERT_EQ(token_.size(), 64u);
  struct Case {
    const char* what;
    std::string request;
    std::string reply;
  };
  // None of these requests opens with the greeting. Even the right token sent as plain text is
  // refused, since the channel accepts a proof made with the token and not the token itself.
  const std::vector<Case> cases = {
      {"the token in the clear", token_ + "\nSTATS", "ERROR Unauthorized"},
      {"wrong token in the clear", std::string(64, 'f') + "\nSTATS", "ERROR Unauthorized"},
      {"white space only", " \r\n\t ", "ERROR Unauthorized"},
      {"5,000 bytes without a line", std::string(5000, 'x'), "ERROR Request too large (at most 4096 bytes)"},
      {"NUL bytes", std::string(64, '\0') + "\nSTATS", "ERROR Unauthorized"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, because read_all() returns when the service closes the old
    // one.
    kavrel::test::RawSession session(port_);
    EXPECT_TRUE(session.connected()) << c.what;
    session.send(c.request);
    EXPECT_EQ(session.read_all(), c.reply) << c.what;
  }
  const auto empty = kavrel::test::raw_request(port_, "", false, 5s);  // connects, sends nothing
  EXPECT_TRUE(empty.connected);
  EXPECT_EQ(empty.text, "");
  // ask() signs the command with the right token, so this request gets past authorisation and
  // fails at the text check that follows.
  EXPECT_EQ(ask(token_, "\xff\xfeSTATS"), "ERROR Request is not valid UTF-8");
  // An ordinary request straight afterwards shows that the bad ones left the channel working.
  EXPECT_TRUE(ask(token_, "STATS").starts_with("Total files indexed: 0\n"));
  EXPECT_TRUE(service_->wait_for_log("Command server error: ", 5s)) << "the undecodable request is logged";
  EXPECT_NE(service_->err().find("Command server rejected a request with an invalid or missing token"),
            std::string::npos);
}

TEST_F(ServiceChannelTest, SilentClientDoesNotBlockTheChannel) {
  // This connection is opened first and sends nothing, so it is already pending when the second
  // client arrives.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // A well-behaved client beside it is answered within its own 3 s.
  const auto reply = kavrel::exchange_command(port_, token_, "RESUME", 3s);
  EXPECT_EQ(reply.outcome, kavrel::ChannelReply::Outcome::answered);
  EXPECT_EQ(reply.text, "OK Resumed");

  // The silent one has been closed without a reply.
  pollfd pfd{silent, POLLIN, 0};
  // poll() reports a closed connection as readable, so this waits up to 5 s for the service to
  // give up on the silent client.
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  char byte;
  // A result of 0 means an orderly close with no byte before it; an error message would have been
  // read here as 1.
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  ::close(silent);
}

TEST_F(ServiceChannelTest, FiveHundredRequestsInARowFromAnotherProcess) {
  // The requests come from a forked child, which reports back through its exit status because
  // googletest checks made there would not reach this process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int wrong = 0;
    for (int i = 0; i < 500; ++i) {
      // Rounds alternate between the service's token and a different one, so authorised and
      // refused exchanges follow each other directly.
      const bool authorised = i % 2 == 0;
      const auto reply =
          kavrel::exchange_command(port_, authorised ? token_ : std::string(64, '0'), "RESUME", 10s);
      // With another token the client cannot verify the service's proof and must call it an
      // impostor instead of accepting a reply.
      const bool right =
          authorised ? reply.text == "OK Resumed" : reply.outcome == kavrel::ChannelReply::Outcome::impostor;
      if (!right) ++wrong;
    }
    ::_exit(wrong > 255 ? 255 : wrong);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  // The exit status carries the number of wrong answers. It holds 8 bits, so the child caps the
  // count at 255; without the cap, 256 failures would read as 0.
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "requests answered wrongly";
  // The service still changes state on request after the series, and RESUME leaves it running for
  // the tests that follow.
  EXPECT_EQ(ask(token_, "PAUSE"), "OK Paused");
  EXPECT_EQ(ask(token_, "RESUME"), "OK Resumed");
}

TEST_F(ServiceChannelTest, BindsNothingButLoopbackAndNeverShowsTheToken) {
  const auto sockets = bound_sockets(service_->pid());
  ASSERT_FALSE(sockets.empty());
  char expected[32];
  std::snprintf(expected, sizeof expected, "0100007F:%04X", port_);
  int listening = 0;
  for (const auto& s : sockets) {
    // State 0A is a listening TCP socket.
    if (s.table == "tcp" && s.state == "0A") {
      ++listening;
      EXPECT_EQ(s.local, expected);
    } else {
      // Anything else is an accepted or outgoing loopback connection, never a wildcard bind.
      EXPECT_TRUE(s.table == "tcp" && s.local.rfind("0100007F:", 0) == 0) << s.table << " " << s.local;
    }
  }
  // Exactly one listener, so a second one on the same or another port would fail the test.
  EXPECT_EQ(listening, 1);

  // One refused and one unknown command give the service reasons to log something before its
  // output is searched for the token.
  ask(std::string(64, 'e'), "STATS");
  ask(token_, "not a command");
  EXPECT_EQ(service_->out().find(token_), std::string::npos);
  EXPECT_EQ(service_->err().find(token_), std::string::npos);
}

// The service holds the channel's token and the index: a process of the
// same user that has no power to trace others cannot attach to it (nor,
// by the same rule, open its /proc/PID/mem), though it can attach to an
// ordinary process of that user.
TEST_F(ServiceChannelTest, SameUserCannotAttachToTheService) {
  // The comparison process just sleeps. Like the service it is a child of this test program, so a
  // different result for the two comes from the service itself.
  const pid_t ordinary = ::fork();
  if (ordinary == 0) {
    ::pause();
    _exit(0);
  }
  // Neither 0 nor an errno value, so if a check inside the thread stops it early, the comparisons
  // below fail.
  int on_ordinary = -1;
  int on_service = -1;
  // Capabilities belong to a thread: this one alone gives up the power to
  // trace others (the tests run as root). Its tracee is released when it ends.
  std::thread attacker([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface spreads the 64 bits over two structures, so both are
    // read and cleared.
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // Clearing the effective set is enough, since that is the set the kernel consults for
    // permission checks.
    data[0].effective = data[1].effective = 0;
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    // PTRACE_SEIZE attaches without stopping the process. errno belongs to the calling thread, so
    // it has to be saved here and not after the join.
    on_ordinary = ::ptrace(PTRACE_SEIZE, ordinary, nullptr, nullptr) == 0 ? 0 : errno;
    on_service = ::ptrace(PTRACE_SEIZE, service_->pid(), nullptr, nullptr) == 0 ? 0 : errno;
  });
  // The results may be read only once the thread has ended; the same moment also detaches the
  // comparison process.
  attacker.join();
  ::kill(ordinary, SIGKILL);
  ::waitpid(ordinary, nullptr, 0);
  // This is the control: without a successful attachment here, the refusal below could come from a
  // general ban on tracing.
  EXPECT_EQ(on_ordinary, 0) << "the comparison process could not be attached";
  EXPECT_EQ(on_service, EPERM);
}

TEST_F(ServiceChannelTest, MaintenanceCommandsGoToTheRunningService) {
  // The file need not exist, as the service merely queues the path. The bar in its name must come
  // back unchanged in the reply.
  const std::string absolute = (fs::current_path() / "rel/a|b.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The expected texts are complete outputs, so a direct run with its announcement would not
  // match. When --cleanup and --stats are given together, the cleanup alone is carried out.
  const std::vector<Case> cases = {
      {{"--cleanup"}, "OK Removed 0 missing files\n"},
      {{"--cleanup", "--stats"}, "OK Removed 0 missing files\n"},
      {{"--reindex"}, "OK Full reindex enqueued (will run after pending file tasks, ahead of tagging)\n"},
      {{"--reindex-force"}, "OK Forced full reindex enqueued (will run after pending file tasks, ahead of tagging)\n"},
      // The service works in another directory: the client sends the absolute path.
      {{"--reindex-file", "rel/a|b.txt"}, "OK Reindex of '" + absolute + "' enqueued\n"},
  };
  for (const auto& c : cases) {
    const ProgramResult result = kavrelcli(c.args);
    EXPECT_EQ(result.status, 0) << c.args[0];
    EXPECT_EQ(result.out, c.out) << c.args[0];
  }
  const ProgramResult stats = kavrelcli({"--stats"});
  EXPECT_EQ(stats.status, 0);
  // Just the start and the end are compared, which leaves the lines between them free to vary.
  EXPECT_TRUE(stats.out.starts_with("Total files indexed: 0\nUnique document types: 0\n")) << stats.out;
  EXPECT_TRUE(stats.out.ends_with("  Max file size: 50 MB\n")) << stats.out;

  // A token file that does not match: the service cannot be told from another
  // program, nothing is sent, and no second orchestrator starts beside it.
  const fs::path token_file = home_->data_dir() / "command.token";
  // From here until the file is restored, the client and the running service hold different
  // tokens.
  kavrel::test::write_text(token_file, std::string(64, '1'));
  const ProgramResult refused = kavrelcli({"--cleanup"});
  // Restored before the checks, so that the tests after this one find a matching token even if a
  // check fails.
  kavrel::test::write_text(token_file, token_ + "\n");  // white space around it is trimmed
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out,
            "Failed to contact indexer daemon: the program on 127.0.0.1:" + std::to_string(port_) +
                " could not prove that it is the indexer; nothing was sent to it\n"
                "The running indexer could not be reached on its command channel. Nothing was done.\n");
  // This log text appears when a process builds its own orchestrator, so its absence shows that
  // the command did not fall back to a direct run.
  EXPECT_EQ(refused.err.find("Initializing orchestrator"), std::string::npos);
  // With the trailing line feed still in the file, the same command works again.
  EXPECT_EQ(kavrelcli({"--cleanup"}).out, "OK Removed 0 missing files\n");
}

// ---- services that end, and maintenance runs without a service --------------

class MaintenanceTest : public ::testing::Test {
 protected:
  // Unlike the suite above, each test here gets its own home, port and configuration, and starts a
  // service itself if it needs one.
  void SetUp() override {
    docs_ = home_.root() / "docs";
    port_ = kavrel::test::free_port();
    kavrel::test::write_service_config(home_.config_dir(), home_.data_dir(), docs_, port_);
  }
  // A regular expression: 60 equal signs, a title line with a variable ending, 60 equal signs
  // again and a blank line.
  std::string banner_pattern() const { return "={60}\nKavrel - [^\n]+\n={60}\n\n"; }

  kavrel::test::TempHome home_;
  fs::path docs_;
  int port_ = 0;
};

TEST_F(MaintenanceTest, TerminateSignalEndsHeadlessServiceWithStatusZero) {
  ChildProgram service(KAVRELCLI_PATH, {"--no-tray"}, home_.root(), "service");
  ASSERT_TRUE(service.wait_for_log("File indexer is now running", 60s)) << service.err();
  // Read while the service runs, to be compared with the file after the service has ended.
  const std::string token = kavrel::test::read_text(home_.data_dir() / "command.token");

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  const auto status = service.wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << service.err();
  // Zero proves an orderly exit through the signal handler; wait() reports -1 for a process that
  // the signal itself killed.
  EXPECT_EQ(*status, 0) << service.err();
  const std::string log = service.err();
  EXPECT_NE(log.find(" - INFO - \nReceived signal 15, shutting down..."), std::string::npos) << log;
  EXPECT_NE(log.find("Command server stopped"), std::string::npos) << log;

  // The token file outlives the service; its token opens nothing any more.
  EXPECT_EQ(kavrel::test::read_text(home_.data_dir() / "command.token"), token);
  // Nothing listens on the port any more, so the connection is refused at once.
  EXPECT_FALSE(kavrel::test::RawSession(port_).connected());
  // A stale token leads to refused connections, then to the direct run.
  const ProgramResult direct = kavrelcli({"--reindex-file", "missing.txt"});
  // A missing file is reported in the output, yet the run still counts as successful. The name
  // appears as typed here, whereas a command sent to a service carries the absolute path.
  EXPECT_EQ(direct.status, 0);
  EXPECT_EQ(first_line(direct.out), first_line(kNoService));
  EXPECT_TRUE(direct.out.ends_with("\u274C File not found: missing.txt\n")) << direct.out;
}

// Another program holds the port and answers every connection as the service would.
class PortSquatter {
 public:
  explicit PortSquatter(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // False when either bind or listen fails; the test checks this before it starts the service.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
    // Started last, after the socket and the flag it belongs to are set, since the thread uses the
    // socket immediately.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd pfd{fd_, POLLIN, 0};
        // Waking every 100 ms lets the loop notice stop_ even when nobody connects.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        char buffer[4096];
        pollfd in{client, POLLIN, 0};
        // A client is served until it closes or stays silent for 300 ms, and each chunk it sends
        // is recorded and answered.
        while (::poll(&in, 1, 300) > 0) {
          const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          heard_.append(buffer, static_cast<std::size_t>(n));
          // The same text a real service gives after a cleanup with nothing to remove, so a client
          // that believed it would report success.
          const std::string fake = "OK Removed 0 missing files";
          ::send(client, fake.data(), fake.size(), MSG_NOSIGNAL);
        }
        ::close(client);
      }
    });
  }
  ~PortSquatter() {
    // The flag must be set before the join or the loop would not end, and the socket is closed
    // after it because the thread polls that descriptor until then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // What clients sent; read after the clients have ended.
  const std::string& heard() const { return heard_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  // Written by the test's thread and read by the loop, hence atomic.
  std::atomic<bool> stop_{false};
  std::string heard_;
  std::thread thread_;
};

TEST_F(MaintenanceTest, ChannelThatCannotBindIsReportedAndMaintenanceStartsNoSecondOrchestrator) {
  // Takes the configured port before the service starts, so the service's own bind has to fail.
  PortSquatter squatter(port_);
  ASSERT_TRUE(squatter.bound());
  const fs::path token_file = home_.data_dir() / "command.token";
  ChildProgram service(KAVRELCLI_PATH, {"--no-tray"}, home_.root(), "service");
  // The service is expected to keep indexing without its channel, so this line must appear despite
  // the failed bind.
  ASSERT_TRUE(service.wait_for_log("File indexer is now running", 60s)) << service.err();
  const std::string where = "127.0.0.1:" + std::to_string(port_);
  EXPECT_NE(service.err().find("Command server failed to bind to " + where + ": "), std::string::npos);
  EXPECT_NE(service.out().find("Command channel unavailable (" + where + ": "), std::string::npos)
      << service.out();
  EXPECT_FALSE(fs::exists(token_file)) << "no token for a channel that is not ours";

  const std::string unreachable =
      "The running indexer could not be reached on its command channel. Nothing was done.\n";
  const ProgramResult without_token = kavrelcli({"--cleanup"});
  EXPECT_EQ(without_token.status, 1);
  // With no token file the client has nothing to prove itself with, and the output holds no line
  // about contacting the daemon.
  EXPECT_EQ(without_token.out, unreachable);

  // With a token file from an earlier run, the program on the port is asked and not believed.
  const std::string stale = std::string(64, 'a');
  // Any 64 characters do here, because the program on the port cannot give a valid proof for them.
  kavrel::test::write_text(token_file, stale);
  const ProgramResult with_token = kavrelcli({"--reindex-file", (docs_ / "a.txt").string()});
  EXPECT_EQ(with_token.status, 1);
  EXPECT_EQ(with_token.out, "Failed to contact indexer daemon: the program on " + where +
                                " could not prove that it is the indexer; nothing was sent to it\n" +
                                unreachable);
  // Neither refused command may build an orchestrator of its own beside the running service.
  for (const auto* run : {&without_token, &with_token})
    EXPECT_EQ(run->err.find("Initializing orchestrator"), std::string::npos) << run->err;

  // Commands that only read go to the index itself; those that change it refuse.
  struct ReadCase {
    std::vector<std::string> args;
    int status;
    std::string out_part;
  };
  // The first two entries run the same command and look for two parts of its output. The escape
  // byte in the search text must be printed as visible characters, so that it cannot act on a
  // terminal. Adding --cleanup to --stats turns the run into one that changes the index, and it is
  // refused.
  const std::vector<ReadCase> reads = {
      {{"--stats"}, 0,
       "could not be reached on its command channel. Reading the index directly...\n\n"},
      {{"--stats"}, 0, "Total files indexed: 0\n"},
      {{"--search", "heron\x1b[2J"}, 0, "No results for: heron\\x1b[2J\n"},
      {{"--stats", "--cleanup"}, 1, unreachable},
      {{"--reindex"}, 1, unreachable},
  };
  for (const auto& c : reads) {
    const ProgramResult run = kavrelcli(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << "\n" << run.out;
    EXPECT_NE(run.out.find(c.out_part), std::string::npos) << c.args[0] << "\n" << run.out;
    EXPECT_EQ(run.err.find("Initializing orchestrator"), std::string::npos) << run.err;
  }

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  ASSERT_TRUE(service.wait(20s).has_value());
  // Searched after the commands have ended. Neither the token nor the name of the command may have
  // gone to the other program.
  EXPECT_EQ(squatter.heard().find(stale), std::string::npos);
  EXPECT_EQ(squatter.heard().find("REINDEX_FILE"), std::string::npos);
}

TEST_F(MaintenanceTest, OnceRunThenDirectStatsCleanupAndReindex) {
  // Two files in different folders and with different extensions, so the later counts also cover
  // the walk into subfolders.
  kavrel::test::write_text(docs_ / "a.txt", "Invoice 42 from Acme for consulting.");
  kavrel::test::write_text(docs_ / "sub/b.md", "# Meeting notes with Bob");
  // Indexes the folder once and exits, which leaves a filled index and no service for the direct
  // runs below.
  const ProgramResult once = kavrelcli({"--once", "--no-tray"});
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_NE(once.err.find("FINAL STATISTICS"), std::string::npos);
  EXPECT_NE(once.err.find("Scan complete. Exiting."), std::string::npos);

  const ProgramResult stats = kavrelcli({"--stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  // The pattern covers the complete output. The time after the T has 15 characters: 8 for hours,
  // minutes and seconds, 1 for the point and 6 for microseconds.
  const std::regex stats_text("^" + kNoService + banner_pattern() +
                              "\U0001F4CA DATABASE STATISTICS\n-{60}\n"
                              "Total files indexed: 2\n"
                              "Unique document types: 1\n"
                              "Last indexed: \\d{4}-\\d\\d-\\d\\dT[0-9:.]{15}\n"
                              "Unique tags: \\d+\n"
                              // No model here: both files wait for it.
                              "Waiting for the model: 2\n"
                              "\n\U0001F4D1 Document types:\n"
                              "  [^\n]+: 2 files\n$");
  EXPECT_TRUE(std::regex_match(stats.out, stats_text)) << stats.out;
  EXPECT_EQ(stats.err.find("Initializing orchestrator"), std::string::npos) << "statistics load no model";

  // Leaves one row without a file, which is the single record that the cleanup must remove.
  fs::remove(docs_ / "a.txt");
  const ProgramResult cleanup = kavrelcli({"--cleanup"});
  EXPECT_EQ(cleanup.status, 0) << cleanup.err;
  EXPECT_TRUE(std::regex_match(cleanup.out, std::regex("^" + kNoService + banner_pattern() +
                                                       "\U0001F9F9 CLEANUP MODE\n-{60}\n"
                                                       "\n\u2705 Cleanup complete: 1 records removed\n$")))
      << cleanup.out;
  // A cleanup does build the orchestrator, unlike the statistics above.
  EXPECT_NE(cleanup.err.find("Initializing orchestrator for maintenance..."), std::string::npos);

  // The one new file. b.md is unchanged since the first run, so the plain reindex counts 1.
  kavrel::test::write_text(docs_ / "c.txt", "A new contract with Acme.");
  const ProgramResult reindex = kavrelcli({"--reindex"});  // standard input is /dev/null
  EXPECT_EQ(reindex.status, 0) << reindex.err;
  // The comparison starts at the mode heading and so skips the announcement and the banner. If the
  // heading is missing, find() gives npos and substr() throws, which also fails the test.
  EXPECT_EQ(reindex.out.substr(reindex.out.find("\U0001F504")),
            "\U0001F504 FULL REINDEX MODE\n" + kDashes +
                "\n"
                "\u26A0\uFE0F  This will walk every watched folder and re-analyse each file.\n"
                "   Already-indexed files are left in place until confirmed replaced.\n"
                "   This may take a long time for large directories.\n"
                "\n"
                "Non-interactive session \u2014 proceeding without confirmation.\n"
                "\n"
                "\u2705 Reindex complete: 1 files indexed\n");

  const ProgramResult force = kavrelcli({"--reindex-force"});
  EXPECT_EQ(force.status, 0) << force.err;
  // Forcing includes unchanged files, so both b.md and c.txt are counted: 2 instead of 1.
  EXPECT_EQ(force.out.substr(force.out.find("\U0001F504")),
            "\U0001F504 FORCE REINDEX MODE\n" + kDashes +
                "\n"
                "\u26A0\uFE0F  This will walk every watched folder and re-analyse EVERY file,\n"
                "   even ones that haven't changed since they were last indexed.\n"
                "   This may take a long time for large directories.\n"
                "\n"
                "Non-interactive session \u2014 proceeding without confirmation.\n"
                "\n"
                "\u2705 Force reindex complete: 2 files indexed\n");

  const std::string path = (docs_ / "c.txt").string();
  const ProgramResult one = kavrelcli({"--reindex-file", path});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(first_line(one.out), first_line(kNoService));
  // For an existing file the path is echoed twice, once before the work and once with the result.
  EXPECT_EQ(one.out.substr(one.out.find("\U0001F504")), "\U0001F504 SINGLE FILE REINDEX MODE\n" + kDashes +
                                                            "\n" + "Reindexing: " + path + "\n" +
                                                            "\u2705 Successfully reindexed: " + path + "\n");
}

TEST_F(MaintenanceTest, ReindexFileFirstLineFollowsOnlyTheOneGpuDetectionLine) {
  // Starts from the file that SetUp() wrote, because that one sets use_gpu and so skips the
  // detection this test is about.
  kavrel::Config config = kavrel::load_config();
  config.erase("use_gpu");  // detection has not run yet
  config.erase("gpu_detection_version");
  kavrel::test::write_text(home_.config_dir() / "config.json", kavrel::format_config_text(config));

  const ProgramResult first = kavrelcli({"--reindex-file", "missing.txt"});
  EXPECT_EQ(first.status, 0) << first.err;
  std::istringstream lines(first.out);
  std::string gpu_line, announcement;
  std::getline(lines, gpu_line);
  std::getline(lines, announcement);
  // The result depends on the machine, so either wording is accepted; what matters is that it
  // takes exactly one line.
  EXPECT_TRUE(gpu_line == "No compatible GPU detected" || gpu_line.starts_with("Detected: ")) << first.out;
  EXPECT_EQ(announcement, first_line(kNoService));

  const ProgramResult second = kavrelcli({"--reindex-file", "missing.txt"});
  // The first run saved its result in the configuration, so the announcement is the first line
  // again.
  EXPECT_EQ(first_line(second.out), first_line(kNoService)) << "detection is settled now";
}

TEST_F(MaintenanceTest, SecondDirectRunFindsTheMaintenanceLockTaken) {
  // The test process itself holds the lock under the name that direct runs use, standing in for
  // another command.
  kavrel::SingleInstance holder("kavrelcli_maintenance");
  ASSERT_FALSE(holder.is_already_running());
  const ProgramResult result = kavrelcli({"--stats"});
  EXPECT_EQ(result.status, 1);
  // The announcement comes before the lock is tried, and even a command that only reads is turned
  // away.
  EXPECT_EQ(result.out, kNoService + "Another maintenance command is already running. Please wait.\n");
}

// A direct run on a terminal waits at the question while holding the lock.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const fs::path& dir) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program.
    // The two calls after it are required before the other end can be opened.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    // Copied into a string because ptsname() returns a pointer to static storage.
    const std::string slave_name = ::ptsname(master_);
    child_ = std::make_unique<ChildProgramOnTerminal>(args, dir, slave_name);
  }
  // Closes the test's end of the terminal first; the child is killed and reaped afterwards, when
  // the member is destroyed.
  ~TerminalRun() { ::close(master_); }
  void type(const std::string& line) {
    // The terminal hands over input a line at a time, so the program sees the answer only with the
    // line feed.
    const std::string text = line + "\n";
    [[maybe_unused]] auto n = ::write(master_, text.data(), text.size());
  }

  struct ChildProgramOnTerminal {
    ChildProgramOnTerminal(const std::vector<std::string>& args, const fs::path& dir,
                           const std::string& terminal)
        : out_path(dir / "terminal.out") {
      // argv points into these strings, so they have to live until the child has called execv().
      std::vector<std::string> argv_text{KAVRELCLI_PATH};
      argv_text.insert(argv_text.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_text) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Output goes to a file, not to the terminal. The terminal's echo of the typed answer
      // therefore stays out of the text that the tests compare.
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      pid = ::fork();
      if (pid == 0) {
        ::setsid();
        // Opened after setsid() and without O_NOCTTY, so on Linux it becomes the controlling
        // terminal of the child's new session.
        const int in = ::open(terminal.c_str(), O_RDWR);
        ::dup2(in, 0);
        ::dup2(out, 1);
        // Log lines are dropped because the tests on the terminal look at standard output alone.
        const int null_err = ::open("/dev/null", O_WRONLY);
        ::dup2(null_err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::close(out);
    }
    ~ChildProgramOnTerminal() {
      // The check matters, because kill() with -1 would signal every process the user may signal.
      // The value is -1 after a failed fork and after wait().
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        int ignored;
        ::waitpid(pid, &ignored, 0);
      }
    }
    fs::path out_path;
    pid_t pid = -1;
  };

  std::string out() const { return kavrel::test::read_text(child_->out_path); }
  bool wait_for_out(const std::string& text, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  pid_t pid() const { return child_->pid; }
  int wait() {
    // Blocks without a limit, so callers first make sure that the program has been given a reason
    // to end.
    int wstatus = 0;
    ::waitpid(child_->pid, &wstatus, 0);
    // The process is reaped, and its number may be given to another one. Clearing it keeps the
    // destructor from sending a signal there.
    child_->pid = -1;
    // A program ended by a signal gives -1, which the tests can tell from a normal exit with
    // status 0.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

 private:
  int master_ = -1;
  std::unique_ptr<ChildProgramOnTerminal> child_;
};

TEST_F(MaintenanceTest, TerminalConfirmationHoldsTheLockAndOnlyYesProceeds) {
  kavrel::test::write_text(docs_ / "a.txt", "Invoice 42 from Acme.");
  const std::string question = "Are you sure you want to continue? (yes/NO): ";
  {
    TerminalRun first({"--reindex"}, home_.root());
    // Once the question is in the output, the program holds the lock and waits for input, so the
    // second run is sure to meet it.
    ASSERT_TRUE(first.wait_for_out(question, 60s)) << first.out();
    // A second direct run meanwhile finds the lock taken.
    const ProgramResult second = kavrelcli({"--cleanup"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, kNoService + "Another maintenance command is already running. Please wait.\n");
    // A short "y" is not enough and counts as a refusal, yet the cancelled run still ends with
    // status 0.
    first.type("y");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_TRUE(first.out().ends_with(question + "Reindex cancelled.\n")) << first.out();
    EXPECT_EQ(first.out().find("Non-interactive"), std::string::npos);
  }
  {
    // The first run has ended by now, so the lock is free for this one.
    TerminalRun run({"--reindex"}, home_.root());
    ASSERT_TRUE(run.wait_for_out(question, 60s)) << run.out();
    // The answer is accepted in capitals as well.
    run.type("YES");
    EXPECT_EQ(run.wait(), 0);
    // The count of 1 also shows that the cancelled run indexed nothing, since an unchanged file
    // that was already indexed would not be counted.
    EXPECT_TRUE(run.out().ends_with(question + "\n\u2705 Reindex complete: 1 files indexed\n")) << run.out();
  }
}

// An interrupt at a question ends the run the way an interrupt ends any
// other part of it, whether or not the program blocks the signal there.
TEST_F(MaintenanceTest, InterruptAtAQuestionEndsWithStatusZero) {
  kavrel::test::write_text(docs_ / "a.txt", "Invoice 42 from Acme.");
  struct Case {
    std::vector<std::string> args;
    std::string question;
    int signal;
  };
  const std::vector<Case> cases = {
      {{"--reindex"}, "Are you sure you want to continue? (yes/NO): ", SIGINT},
  };
  for (const auto& c : cases) {
    TerminalRun run(c.args, home_.root());
    ASSERT_TRUE(run.wait_for_out(c.question, 60s)) << run.out();
    // Sent straight to the process, not typed as a control character on the terminal.
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    // Zero means that the program handled the interrupt; had the signal killed it, wait() would
    // return -1.
    EXPECT_EQ(run.wait(), 0) << c.args[0];
    // The line feed before the message moves it off the line of the unanswered question.
    EXPECT_TRUE(run.out().ends_with(c.question + "\nInterrupted by user\n")) << run.out();
  }
}

}  // namespace
