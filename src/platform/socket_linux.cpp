/*
 * Carries the loopback sockets over BSD calls, turning errno into the shared outcomes and
 * exceptions. Listening and connecting both start from stream_socket(), whose descriptors are
 * non-blocking, so waiting is left to poll: in finish_connect() for one connection under way, in
 * poll_sockets() for a set of sockets. finish_connect() is needed only when start_connect() gives
 * no outcome. Failures are read from errno, which has to happen before another system call can
 * overwrite it.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/socket_system.h"

namespace kavrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

int fd_of(SocketHandle handle) { return static_cast<int>(handle); }

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

void close_socket(SocketHandle handle) { ::close(fd_of(handle)); }

std::system_error socket_error(int error, const char* what) {
  return std::system_error(error, std::generic_category(), what);
}

// In a throw this is built before unwinding closes the caller's Socket, so that close cannot
// change the errno being reported.
std::system_error last_socket_error(const char* what) { return socket_error(errno, what); }

Socket socket_system::stream_socket() {
  // A failed call returns -1, the value of kNoSocket, which is why valid() can detect it.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) throw last_socket_error("socket");
  return socket;
}

Socket listen_loopback(int port) {
  Socket socket = socket_system::stream_socket();
  const int yes = 1;
  // Lets a restarted program bind its port while old connections on it are still in TIME_WAIT.
  if (::setsockopt(fd_of(socket.get()), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) < 0)
    throw last_socket_error("setsockopt");
  const sockaddr_in address = loopback(port);
  if (::bind(fd_of(socket.get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
    throw last_socket_error("bind");
  if (::listen(fd_of(socket.get()), SOMAXCONN) < 0) throw last_socket_error("listen");
  return socket;
}

int local_port(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw last_socket_error("getsockname");
  return ntohs(address.sin_port);
}

Accepted accept_connection(SocketHandle listener) {
  const int client = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client >= 0) return {Socket(client), false};
  // The listed errors mean nothing is pending, the wait was interrupted or the peer has already
  // gone. Anything else, such as EMFILE when descriptors run out, sets exhausted.
  return {Socket(), errno != EAGAIN && errno != EINTR && errno != ECONNABORTED};
}

std::optional<ConnectOutcome> socket_system::start_connect(SocketHandle socket, int port) {
  const sockaddr_in address = loopback(port);
  if (::connect(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return ConnectOutcome::connected;
  if (errno == ECONNREFUSED) return ConnectOutcome::refused;
  // EINPROGRESS is the normal answer of a non-blocking connect that needs time; finish_connect()
  // then learns the result.
  if (errno != EINPROGRESS) throw last_socket_error("connect");
  return std::nullopt;
}

ConnectOutcome socket_system::finish_connect(SocketHandle socket, Clock::time_point deadline) {
  for (;;) {
    pollfd pfd{fd_of(socket), POLLOUT, 0};
    // The time left is worked out anew on each pass, so a wait restarted after EINTR does not
    // stretch the deadline.
    const int ready = ::poll(&pfd, 1, remaining_ms(deadline));
    if (ready > 0) break;
    if (ready == 0) return ConnectOutcome::timed_out;
    if (errno != EINTR) throw last_socket_error("poll");
  }
  // poll wakes for a failed connection as well as a made one; SO_ERROR tells which, with 0 meaning
  // connected.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
  if (error == ECONNREFUSED) return ConnectOutcome::refused;
  if (error != 0) throw socket_error(error, "connect");
  return ConnectOutcome::connected;
}

Transfer send_some(SocketHandle socket, std::string_view data) {
  for (;;) {
    const ssize_t n = ::send(fd_of(socket), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // n may be less than data.size(); the caller has to send the rest itself.
    if (n >= 0) return {Transfer::Outcome::moved, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {Transfer::Outcome::would_block};
    return {Transfer::Outcome::failed, 0, errno};
  }
}

Transfer receive_some(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(socket), buffer, size, MSG_DONTWAIT);
    if (n > 0) return {Transfer::Outcome::moved, static_cast<std::size_t>(n)};
    // recv also returns 0 for a buffer of size 0, which would read as closed, so size must be
    // above zero.
    if (n == 0) return {Transfer::Outcome::closed};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {Transfer::Outcome::would_block};
    if (errno == ECONNRESET) return {Transfer::Outcome::closed};
    return {Transfer::Outcome::failed, 0, errno};
  }
}

void shutdown_sending(SocketHandle socket) { ::shutdown(fd_of(socket), SHUT_WR); }

int poll_sockets(std::span<PollEntry> entries, int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(entries.size());
  for (const auto& entry : entries) {
    fds.push_back({fd_of(entry.socket),
                   static_cast<short>((entry.read ? POLLIN : 0) | (entry.write ? POLLOUT : 0)), 0});
  }
  const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
  if (ready < 0 && errno != EINTR) throw last_socket_error("poll");
  // revents can hold POLLERR or POLLHUP unasked, so an entry may be ready without being readable
  // or writable. A time-out or an interruption clears every ready flag, since revents is not
  // consulted then.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = ready > 0 && fds[i].revents != 0;
  return std::max(ready, 0);
}

WakeUp::WakeUp() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw last_socket_error("eventfd");
  handle_ = fd;
}

void WakeUp::signal() {
  const std::uint64_t one = 1;
  // Adds one to the eventfd's counter, which stays above zero because nothing here reads it. The
  // write could find the counter full, but then the descriptor is already readable, so the result
  // is not needed.
  [[maybe_unused]] auto written = ::write(fd_of(handle_), &one, sizeof one);
}

}  // namespace kavrel::platform
