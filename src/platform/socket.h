#pragma once
// TCP on 127.0.0.1 for the command channel, non-blocking throughout, and a
// wake-up that a wait on sockets also sees.
//
// Linux: BSD sockets, close-on-exec, poll, and an eventfd for the wake-up.
// Windows: Winsock (started on first use), handles not inherited by child
// processes, WSAPoll, select for a connection in progress (WSAPoll does not
// report a refused one on every Windows), SO_EXCLUSIVEADDRUSE so no other
// program may bind the same port beside ours, and a datagram socket that
// sends itself one byte as the wake-up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kavrel::platform {

// An int on Linux, a SOCKET (pointer-sized) on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Owns one socket and closes it.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketHandle get() const { return handle_; }
  bool valid() const { return handle_ != kNoSocket; }
  SocketHandle release() {
    const SocketHandle handle = handle_;
    handle_ = kNoSocket;
    return handle;
  }
  void close();

 private:
  SocketHandle handle_ = kNoSocket;
};

// Closes a socket that no Socket owns.
void close_socket(SocketHandle handle);

// The last socket call's failure, with the system's words for it.
std::system_error last_socket_error(const char* what);

// Listens on 127.0.0.1:port. Throws last_socket_error's error, named by the call that failed.
Socket listen_loopback(int port);

// The port a socket is bound to (listen_loopback(0) binds a free one).
int local_port(SocketHandle socket);

struct Accepted {
  Socket socket;    // invalid when nothing was accepted
  bool exhausted;   // the failure was a lack of resources, not "nothing pending"
};
Accepted accept_connection(SocketHandle listener);

enum class ConnectOutcome { connected, refused, timed_out };
struct Connected {
  ConnectOutcome outcome;
  Socket socket;  // valid when connected
};
// Connects to 127.0.0.1:port, waiting until `deadline`. Throws std::system_error
// for failures other than a refusal.
Connected connect_loopback(int port, std::chrono::steady_clock::time_point deadline);

struct Transfer {
  enum class Outcome { moved, would_block, closed, failed };
  Outcome outcome;
  std::size_t bytes = 0;  // for moved
  int error = 0;          // for failed: the system's error number
};
// Sends what fits now, without any signal on a closed peer.
Transfer send_some(SocketHandle socket, std::string_view data);
// Receives what is there now; a reset connection reads as closed.
Transfer receive_some(SocketHandle socket, char* buffer, std::size_t size);
// No more sending on this connection; the peer reads its end.
void shutdown_sending(SocketHandle socket);
// The text of a failed Transfer's error.
std::system_error socket_error(int error, const char* what);

struct PollEntry {
  SocketHandle socket;
  bool read = false;   // wait until it can be read, or the peer closed
  bool write = false;  // wait until it can be written
  bool ready = false;  // set by poll_sockets: something happened on it
};
// Waits until an entry is ready or `timeout_ms` passes (-1: no limit).
// Returns the number ready, 0 on time-out; an interrupted wait returns 0 too.
// Throws last_socket_error's error on failure.
int poll_sockets(std::span<PollEntry> entries, int timeout_ms);

// Once signalled, stays readable for every wait that includes it.
class WakeUp {
 public:
  WakeUp();  // throws std::system_error
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  void signal();
  SocketHandle handle() const { return handle_; }

 private:
  SocketHandle handle_ = kNoSocket;
};

}  // namespace kavrel::platform
