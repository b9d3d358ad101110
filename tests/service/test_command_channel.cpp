// The command channel's transport on its own: a real channel on a loopback
// port with a handler standing in for the orchestrator, the real client, and
// raw connections for what the real client never sends. Runs on both systems.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/owner_only.h"
#include "platform/socket.h"
#include "service/command_channel.h"
#include "service/command_protocol.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kavrel {
namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int free_port() {
  platform::Socket probe = platform::listen_loopback(0);
  return platform::local_port(probe.get());
}

// One raw connection: the greeting, then whatever the test sends, then all the service says.
class RawClient {
 public:
  explicit RawClient(int port) {
    auto connected = platform::connect_loopback(port, std::chrono::steady_clock::now() + 10s);
    socket_ = std::move(connected.socket);
  }
  bool connected() const { return socket_.valid(); }

  // Sends the greeting and reads the service's nonce and proof.
  void greet() {
    client_nonce_ = random_hex(32);
    send(std::string(CHANNEL_GREETING) + " " + client_nonce_ + "\n");
    const std::string line = read_line();
    service_nonce_ = line.substr(0, 64);
  }
  std::string signed_command(const std::string& token, const std::string& command) const {
    return client_proof(token, client_nonce_, service_nonce_, command) + " " + std::to_string(command.size()) +
           "\n" + command;
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      wait(true);
      const auto sent = platform::send_some(socket_.get(), data);
      ASSERT_NE(sent.outcome, platform::Transfer::Outcome::failed);
      if (sent.outcome == platform::Transfer::Outcome::moved) data.remove_prefix(sent.bytes);
    }
  }
  std::string read_all() {
    std::string text;
    char chunk[4096];
    for (;;) {
      wait(false);
      const auto got = platform::receive_some(socket_.get(), chunk, sizeof chunk);
      if (got.outcome == platform::Transfer::Outcome::moved) text.append(chunk, got.bytes);
      else if (got.outcome != platform::Transfer::Outcome::would_block) return text;
    }
  }

 private:
  std::string read_line() {
    std::string line;
    char c;
    for (;;) {
      wait(false);
      const auto got = platform::receive_some(socket_.get(), &c, 1);
      if (got.outcome == platform::Transfer::Outcome::would_block) continue;
      if (got.outcome != platform::Transfer::Outcome::moved || c == '\n') return line;
      line += c;
    }
  }
  void wait(bool write) {
    platform::PollEntry entry{socket_.get(), !write, write};
    platform::poll_sockets({&entry, 1}, 10000);
  }

  platform::Socket socket_;
  std::string client_nonce_;
  std::string service_nonce_;
};

class CommandChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    channel_ = std::make_unique<CommandChannel>(port_, [this](std::string_view command) {
      std::lock_guard lock(mutex_);
      received_.emplace_back(command);
      return "OK got " + std::string(command);
    });
  }
  std::string token_file_text() const { return read_text(home_.data_dir() / "command.token"); }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  test::TempHome home_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::unique_ptr<CommandChannel> channel_;
};

TEST_F(CommandChannelTest, ClientWithTheTokenIsAnsweredAndTheTokenFileIsTheOwnersAlone) {
  channel_->start();
  ASSERT_TRUE(channel_->is_open());
  const std::string token = token_file_text();
  ASSERT_TRUE(is_hex64(token)) << token;
  if (!platform::running_under_wine()) {  // Wine derives a file's ACL from its Unix mode
    EXPECT_TRUE(platform::is_owner_only(home_.data_dir() / "command.token"));
  }

  // Any bytes a path can hold travel unchanged: accents, CJK, a character outside the basic plane.
  const std::string command = "REINDEX_FILE|/d\xc3\xa9p\xc3\xb4t/\xe6\x96\x87\xe6\x9b\xb8 \xf0\x9f\x93\x84.txt";
  const ChannelReply reply = exchange_command(port_, token, command, 10s);
  EXPECT_EQ(reply.outcome, ChannelReply::Outcome::answered);
  EXPECT_EQ(reply.text, "OK got " + command);
  EXPECT_EQ(received(), std::vector<std::string>{command});
}

TEST_F(CommandChannelTest, WrongTokenIsRefusedOnBothSidesAndNothingIsCarriedOut) {
  channel_->start();
  const std::string token = token_file_text();
  const std::string wrong(64, 'a');

  // The real client learns from the service's proof that the two hold different tokens, and sends nothing.
  const ChannelReply reply = exchange_command(port_, wrong, "PAUSE", 10s);
  EXPECT_EQ(reply.outcome, ChannelReply::Outcome::impostor);

  // A client that goes on regardless is refused.
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.greet();
  client.send(client.signed_command(wrong, "PAUSE"));
  EXPECT_EQ(client.read_all(), "ERROR Unauthorized");

  // So is one that signs one command and sends another.
  RawClient swapped(port_);
  ASSERT_TRUE(swapped.connected());
  swapped.greet();
  std::string request = swapped.signed_command(token, "PAUSE");
  request.replace(request.size() - 5, 5, "CLEAN");
  swapped.send(request);
  EXPECT_EQ(swapped.read_all(), "ERROR Unauthorized");

  EXPECT_TRUE(received().empty());
  EXPECT_EQ(exchange_command(port_, token, "PAUSE", 10s).text, "OK got PAUSE") << "the channel still serves";
}

TEST_F(CommandChannelTest, StoppedChannelRefusesAndReopensWithANewToken) {
  channel_->start();
  const std::string first = token_file_text();
  channel_->stop();
  EXPECT_FALSE(channel_->is_open());
  EXPECT_EQ(exchange_command(port_, first, "PAUSE", 10s).outcome, ChannelReply::Outcome::refused);

  channel_->start();
  const std::string second = token_file_text();
  EXPECT_NE(second, first);
  EXPECT_EQ(exchange_command(port_, first, "PAUSE", 10s).outcome, ChannelReply::Outcome::impostor);
  EXPECT_EQ(exchange_command(port_, second, "PAUSE", 10s).text, "OK got PAUSE");
}

// Nobody else's listener shares the port with the channel, and no token is
// written for a channel that did not open.
TEST_F(CommandChannelTest, PortHeldByAnotherListenerKeepsTheChannelClosed) {
  platform::Socket other = platform::listen_loopback(port_);
  channel_->start();
  EXPECT_FALSE(channel_->is_open());
  ASSERT_TRUE(channel_->bind_error().has_value());
  EXPECT_FALSE(fs::exists(home_.data_dir() / "command.token"));
}

}  // namespace
}  // namespace kavrel
