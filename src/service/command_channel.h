#pragma once
// The command channel's transport: requests from other processes of the same
// user over TCP on 127.0.0.1 (platform/socket.h), one request per connection,
// with the mutual proof of service/command_protocol.h; what a proven request
// means is its handler's business (service/command_server.h).
//
// The token is 32 random bytes as 64 lower-case hex digits, made anew at
// every opening and written to command.token (owner-only: platform/owner_only.h) in the data
// directory once the port is bound, so that a client never reads a token for
// a channel that does not exist. It never crosses the socket.
//
// Threads: start and stop run on the owner's thread (stop
// may also come from a signal thread; the two are serialised). One thread
// accepts connections and carries every one through the proof at once,
// without blocking on any (each has a deadline from its acceptance, and the
// oldest give way when too many are unproven), so connections that hold or
// send garbage slowly cost a valid request nothing but a turn of that loop.
// Proven commands go to a small pool that carries them out. Connections
// closed unproven and rejected requests are logged once per interval with
// their count. stop joins every one of these threads; a command in progress
// is finished first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "service/command_client.h"  // command_token_path

namespace kavrel {

// What the console and the tray say when the channel could not open.
std::string channel_unavailable_message(const std::string& error);

// Counts events and says when to report them: the first at once, later ones
// at most once per interval, together with everything counted meanwhile.
class ThrottledCount {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ThrottledCount(Clock::duration interval) : interval_(interval) {}
  // Counts one event at `now`; the number to report now, 0 to stay quiet.
  std::int64_t add(Clock::time_point now);
  // What has been counted and not yet reported (and forgets it).
  std::int64_t take_unreported();

 private:
  std::mutex mutex_;
  const Clock::duration interval_;
  std::optional<Clock::time_point> last_report_;  // guarded by mutex_
  std::int64_t unreported_ = 0;                   // guarded by mutex_
};

class CommandChannel {
 public:
  static constexpr std::chrono::milliseconds REQUEST_DEADLINE{2000};
  static constexpr int POOL_SIZE = 4;
  static constexpr std::size_t MAX_UNPROVEN = 128;  // connections still proving themselves
  static constexpr std::size_t MAX_WAITING = 64;   // proven commands not yet taken by the pool

  // The reply to one proven command; runs on a thread of the pool.
  using Handler = std::function<std::string(std::string_view command)>;

  CommandChannel(int port, Handler handler);
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Binds the port, then writes a new token file (a failure to write it is
  // thrown) and starts serving. A port that cannot be bound is logged and
  // kept in bind_error(); the channel stays closed and no token is written.
  void start();
  // Closes the channel, joins its threads and forgets the token.
  void stop();
  bool is_open() const { return open_.load(); }
  int port() const { return port_; }
  // Why the last start could not bind, absent after a successful one.
  std::optional<std::string> bind_error() const;

 private:
  struct Waiting {
    platform::SocketHandle fd;
    std::string command;
  };
  struct Handshake;
  enum class Step { wait, done, proven };

  void accept_loop();
  void pool_loop();
  Step advance(Handshake& connection);
  void carry_out(const Waiting& request);
  void note_rejected();
  std::string current_token() const;

  const int port_;
  const Handler handler_;
  std::mutex lifecycle_mutex_;  // serialises start and stop
  std::atomic<bool> open_{false};
  mutable std::mutex token_mutex_;
  std::string token_;                      // empty while closed; guarded by token_mutex_
  std::optional<std::string> bind_error_;  // guarded by token_mutex_
  ThrottledCount rejected_{std::chrono::seconds(10)};

  platform::Socket listener_;  // owned by start/stop; read by the accepting thread while open
  std::unique_ptr<platform::WakeUp> wake_;  // signalled once by stop; stays readable so every wait ends
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Waiting> waiting_;  // guarded by queue_mutex_
  bool stopping_ = false;        // guarded by queue_mutex_
  std::thread acceptor_;
  std::vector<std::thread> pool_;
};

}  // namespace kavrel
