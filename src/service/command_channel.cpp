#include "service/command_channel.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/owner_only.h"
#include "service/command_protocol.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxLineBytes = 256;  // greeting and proof lines are far shorter
const std::string kTooLarge = fmt::format("ERROR Request too large (at most {} bytes)", MAX_COMMAND_BYTES);

using platform::SocketHandle;
using Outcome = platform::Transfer::Outcome;

class SocketError : public std::system_error {
 public:
  explicit SocketError(std::system_error error) : std::system_error(std::move(error)) {}
};

// Reads away what the client sent beyond its request, without waiting: a
// close with unread data resets the connection and can throw the reply away.
void drain(SocketHandle socket) {
  char chunk[4096];
  for (std::size_t drained = 0; drained < 65536;) {
    const auto got = platform::receive_some(socket, chunk, sizeof chunk);
    if (got.outcome != Outcome::moved) break;
    drained += got.bytes;
  }
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A proven connection, non-blocking, while its reply goes out; every wait
// also ends when the channel closes (its wake descriptor becomes readable).
class Connection {
 public:
  Connection(SocketHandle fd, SocketHandle wake, Clock::time_point deadline)
      : fd_(fd), wake_(wake), deadline_(deadline) {}

  void send(std::string_view data) {
    while (!data.empty()) {
      const auto sent = platform::send_some(fd_, data);
      if (sent.outcome == Outcome::would_block) {
        if (!wait_writable()) throw SocketError(platform::socket_error(ETIMEDOUT, "send"));
        continue;
      }
      if (sent.outcome != Outcome::moved || sent.bytes == 0) throw SocketError(platform::socket_error(sent.error, "send"));
      data.remove_prefix(sent.bytes);
    }
  }
  // The last message: sent, then the sending side closed. Bytes the client
  // sent beyond its request are read away first, because a close with
  // unread data resets the connection and can throw the reply away.
  void finish(std::string_view reply) {
    send(reply);
    platform::shutdown_sending(fd_);
    drain(fd_);
  }
 private:
  bool wait_writable() {
    for (;;) {
      platform::PollEntry fds[2] = {{fd_, false, true}, {wake_, true, false}};
      const int left = remaining_ms(deadline_);
      if (platform::poll_sockets(fds, left) > 0) return !fds[1].ready;
      if (left == 0) return false;
    }
  }

  SocketHandle fd_;
  SocketHandle wake_;
  Clock::time_point deadline_;
};

// A short reply to a connection that proved nothing, without waiting: it
// fits the socket's empty buffer, and a client that reads nothing loses it.
// Bytes the client sent beyond its request are read away first, because a
// close with unread data resets the connection and can throw the reply away.
void answer_and_close(SocketHandle fd, std::string_view reply) {
  if (!reply.empty()) {
    platform::send_some(fd, reply);
    platform::shutdown_sending(fd);
    drain(fd);
  }
  platform::close_socket(fd);
}

// Connections closed before they proved anything, reported together: the
// first a second after it happened (a flood comes as a burst), later ones at
// most once per interval. Used by the accepting thread alone.
class DroppedConnections {
 public:
  static constexpr auto GATHER = 1s;
  static constexpr auto INTERVAL = 10s;

  void add(Clock::time_point now) {
    if (count_++ == 0) first_ = now;
  }
  std::optional<Clock::time_point> due() const {
    if (count_ == 0) return std::nullopt;
    auto at = first_ + GATHER;
    if (last_report_) at = std::max(at, *last_report_ + INTERVAL);
    return at;
  }
  void report(Clock::time_point now, bool closing) {
    const auto at = due();
    if (!at || (!closing && now < *at)) return;
    spdlog::warn("Command server closed {} connections that sent no valid request within {} ms", count_,
                 CommandChannel::REQUEST_DEADLINE.count());
    count_ = 0;
    last_report_ = now;
  }

 private:
  std::int64_t count_ = 0;
  Clock::time_point first_;
  std::optional<Clock::time_point> last_report_;
};

}  // namespace

std::string channel_unavailable_message(const std::string& error) {
  return fmt::format("Command channel unavailable ({}): maintenance commands cannot reach this indexer.",
                     error);
}

std::int64_t ThrottledCount::add(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++unreported_;
  if (last_report_ && now - *last_report_ < interval_) return 0;
  last_report_ = now;
  return std::exchange(unreported_, 0);
}

std::int64_t ThrottledCount::take_unreported() {
  std::lock_guard lock(mutex_);
  return std::exchange(unreported_, 0);
}

CommandChannel::CommandChannel(int port, Handler handler) : port_(port), handler_(std::move(handler)) {}

CommandChannel::~CommandChannel() {
  if (open_) stop();
}

std::string CommandChannel::current_token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

std::optional<std::string> CommandChannel::bind_error() const {
  std::lock_guard lock(token_mutex_);
  return bind_error_;
}

void CommandChannel::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (open_) return;

  platform::Socket listener;
  try {
    listener = platform::listen_loopback(port_);
  } catch (const std::exception& e) {
    spdlog::error("Command server failed to bind to 127.0.0.1:{}: {}", port_, e.what());
    std::lock_guard lock(token_mutex_);
    bind_error_ = e.what();
    return;
  }

  // Only now that the port is ours: a client that reads this token reaches us.
  const std::string token = random_hex(32);
  platform::write_owner_only_file(command_token_path(), token);
  auto wake = std::make_unique<platform::WakeUp>();
  {
    std::lock_guard lock(token_mutex_);
    token_ = token;
    bind_error_.reset();
  }
  listener_ = std::move(listener);
  wake_ = std::move(wake);
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = false;
  }
  open_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
  for (int i = 0; i < POOL_SIZE; ++i) pool_.emplace_back([this] { pool_loop(); });
  // Port 0 asks the system for a free one: say which it gave.
  spdlog::info("Command server listening on 127.0.0.1:{}", platform::local_port(listener_.get()));
}

void CommandChannel::stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (open_.exchange(false) || acceptor_.joinable()) {
    wake_->signal();
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    // A command in progress (a long CLEANUP) is finished, never left running
    // against an orchestrator that may be destroyed next.
    for (auto& thread : pool_) thread.join();
    pool_.clear();
    for (const auto& waiting : waiting_) platform::close_socket(waiting.fd);
    waiting_.clear();
    listener_.close();
    wake_.reset();
  }
  if (const auto missed = rejected_.take_unreported())
    spdlog::warn("Command server rejected {} more requests with an invalid or missing token", missed);
  {
    std::lock_guard lock(token_mutex_);
    token_.clear();
  }
  spdlog::info("Command server stopped");
}

// One connection on its way through the proof, read as its bytes come.
struct CommandChannel::Handshake {
  enum class Stage { greeting, header, command };
  SocketHandle fd;
  Clock::time_point deadline;
  Stage stage = Stage::greeting;
  std::string buffer;
  std::string client_nonce;
  std::string service_nonce;
  std::string token;
  std::string proof;
  std::size_t length = 0;
};

void CommandChannel::accept_loop() {
  std::deque<std::unique_ptr<Handshake>> unproven;  // oldest first
  DroppedConnections dropped;
  try {
    std::vector<platform::PollEntry> fds;
    while (open_) {
      fds.assign({{listener_.get(), true, false}, {wake_->handle(), true, false}});
      std::optional<Clock::time_point> wake = dropped.due();
      for (const auto& connection : unproven) {
        fds.push_back({connection->fd, true, false});
        if (!wake || connection->deadline < *wake) wake = connection->deadline;
      }
      const int ready = platform::poll_sockets(fds, wake ? std::max(1, remaining_ms(*wake)) : -1);
      if (!open_ || (ready > 0 && fds[1].ready)) break;
      const auto now = Clock::now();

      // Connections that were there before this wait come first.
      std::deque<std::unique_ptr<Handshake>> still;
      for (std::size_t i = 0; i < unproven.size(); ++i) {
        auto& connection = unproven[i];
        Step step = Step::wait;
        if (ready > 0 && fds[i + 2].ready) step = advance(*connection);
        if (step == Step::wait && now >= connection->deadline) {
          dropped.add(now);
          step = Step::done;
          platform::close_socket(connection->fd);
        }
        if (step == Step::wait) {
          still.push_back(std::move(connection));
        } else if (step == Step::proven) {
          std::unique_lock lock(queue_mutex_);
          if (waiting_.size() < MAX_WAITING) {
            waiting_.push_back({connection->fd, connection->buffer.substr(0, connection->length)});
            queue_cv_.notify_one();
          } else {
            platform::close_socket(connection->fd);  // flooded: the client's own retry comes back later
          }
        }
      }
      unproven.swap(still);

      while (ready > 0 && fds[0].ready) {
        auto accepted = platform::accept_connection(listener_.get());
        if (!accepted.socket.valid()) {
          // Out of descriptors, the pending connection stays ready: do not spin on it.
          if (accepted.exhausted) std::this_thread::sleep_for(100ms);
          break;
        }
        const SocketHandle client = accepted.socket.release();
        // A flood pushes out its own oldest connections, not the next client.
        if (unproven.size() >= MAX_UNPROVEN) {
          platform::close_socket(unproven.front()->fd);
          unproven.pop_front();
          dropped.add(now);
        }
        auto connection = std::make_unique<Handshake>();
        connection->fd = client;
        connection->deadline = now + REQUEST_DEADLINE;
        unproven.push_back(std::move(connection));
      }
      dropped.report(now, false);
    }
  } catch (const std::exception& e) {
    spdlog::error("Command server loop crashed: {}", e.what());
  }
  for (const auto& connection : unproven) platform::close_socket(connection->fd);
  dropped.report(Clock::now(), true);
}

CommandChannel::Step CommandChannel::advance(Handshake& connection) {
  char chunk[4096];
  for (;;) {
    const auto got = platform::receive_some(connection.fd, chunk, sizeof chunk);
    if (got.outcome == Outcome::would_block) return Step::wait;
    if (got.outcome != Outcome::moved) {
      // Closed or cut short: nothing to answer.
      platform::close_socket(connection.fd);
      return Step::done;
    }
    connection.buffer.append(chunk, got.bytes);
    for (;;) {
      if (connection.stage == Handshake::Stage::command) {
        if (connection.buffer.size() < connection.length) break;
        const std::string command = connection.buffer.substr(0, connection.length);
        if (!same_proof(connection.proof,
                        client_proof(connection.token, connection.client_nonce, connection.service_nonce,
                                     command)) ||
            current_token() != connection.token) {
          note_rejected();
          answer_and_close(connection.fd, "ERROR Unauthorized");
          return Step::done;
        }
        return Step::proven;
      }
      const auto end = connection.buffer.find('\n');
      if (end == std::string::npos && connection.buffer.size() < kMaxLineBytes) break;
      if (end == std::string::npos || end > kMaxLineBytes) {
        answer_and_close(connection.fd, kTooLarge);
        return Step::done;
      }
      const std::string line = connection.buffer.substr(0, end);
      connection.buffer.erase(0, end + 1);
      if (connection.stage == Handshake::Stage::greeting) {
        const std::string prefix = std::string(CHANNEL_GREETING) + " ";
        if (!line.starts_with(prefix) || !is_hex64(std::string_view(line).substr(prefix.size()))) {
          // Also what a client of the old protocol gets, which sent the token itself.
          note_rejected();
          answer_and_close(connection.fd, "ERROR Unauthorized");
          return Step::done;
        }
        connection.token = current_token();
        if (connection.token.empty()) {  // closing
          platform::close_socket(connection.fd);
          return Step::done;
        }
        connection.client_nonce = line.substr(prefix.size());
        connection.service_nonce = random_hex(32);
        const std::string answer = connection.service_nonce + " " +
                                   service_proof(connection.token, connection.client_nonce,
                                                 connection.service_nonce) +
                                   "\n";
        // The first bytes on a fresh connection go into its empty buffer at once.
        const auto sent = platform::send_some(connection.fd, answer);
        if (sent.outcome != Outcome::moved || sent.bytes != answer.size()) {
          platform::close_socket(connection.fd);
          return Step::done;
        }
        // A whole deadline for the proof, as for the greeting.
        connection.deadline = Clock::now() + REQUEST_DEADLINE;
        connection.stage = Handshake::Stage::header;
        continue;
      }
      const auto blank = line.find(' ');
      connection.proof = line.substr(0, blank);
      const std::string length_text = blank == std::string::npos ? "" : line.substr(blank + 1);
      const auto parsed =
          std::from_chars(length_text.data(), length_text.data() + length_text.size(), connection.length);
      if (length_text.empty() || parsed.ec != std::errc() ||
          parsed.ptr != length_text.data() + length_text.size()) {
        note_rejected();
        answer_and_close(connection.fd, "ERROR Unauthorized");
        return Step::done;
      }
      if (connection.length > MAX_COMMAND_BYTES) {
        answer_and_close(connection.fd, kTooLarge);
        return Step::done;
      }
      connection.stage = Handshake::Stage::command;
    }
  }
}

void CommandChannel::pool_loop() {
  for (;;) {
    Waiting next{};
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    carry_out(next);
    platform::close_socket(next.fd);
  }
}

void CommandChannel::note_rejected() {
  const auto count = rejected_.add(Clock::now());
  if (count == 1)
    spdlog::warn("Command server rejected a request with an invalid or missing token");
  else if (count > 1)
    spdlog::warn("Command server rejected {} requests with an invalid or missing token", count);
}

void CommandChannel::carry_out(const Waiting& request) {
  try {
    if (!is_valid_utf8(request.command)) {
      spdlog::error("Command server error: request is not valid UTF-8");
      Connection(request.fd, wake_->handle(), Clock::now() + REQUEST_DEADLINE).finish("ERROR Request is not valid UTF-8");
      return;
    }
    const std::string reply = handler_(request.command);
    Connection(request.fd, wake_->handle(), Clock::now() + REQUEST_DEADLINE).finish(reply);
  } catch (const SocketError&) {
    // The peer went away; nothing to answer.
  } catch (const std::exception& e) {
    if (open_) spdlog::error("Command server error: {}", e.what());
  }
}

}  // namespace kavrel
