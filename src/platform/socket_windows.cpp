/*
 * Carries the loopback sockets over Winsock, turning its error codes into the shared outcomes and
 * exceptions. New sockets come from new_socket(), which starts Winsock first, and both they and
 * accepted ones pass through prepared(), which makes them non-blocking. Waiting is therefore left
 * to select for one connection under way and to WSAPoll for a set of sockets. Errors come from
 * WSAGetLastError(), not errno, and have to be read before another call replaces them.
 */
#include "platform/socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/socket_system.h"

namespace kavrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// INVALID_SOCKET has all bits set, so it and kNoSocket (-1) convert into each other and valid()
// works on either.
SOCKET raw(SocketHandle handle) { return static_cast<SOCKET>(handle); }

void start_winsock() {
  // If the callable throws, the flag stays unset and the next socket made tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw last_socket_error("WSAStartup");
  });
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Non-blocking, and kept from every child process.
Socket prepared(SOCKET handle) {
  // Owned from the start, so a throw below closes the handle.
  Socket socket(static_cast<SocketHandle>(handle));
  // Returns before any other call, so the error of the call that made the handle can still be read
  // by new_socket().
  if (handle == INVALID_SOCKET) return socket;
  u_long yes = 1;
  if (::ioctlsocket(handle, FIONBIO, &yes) != 0) throw last_socket_error("ioctlsocket");
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  return socket;
}

Socket new_socket(int type, int protocol) {
  start_winsock();
  Socket socket = prepared(::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket.valid()) throw last_socket_error("socket");
  return socket;
}

}  // namespace

void close_socket(SocketHandle handle) { ::closesocket(raw(handle)); }

std::system_error socket_error(int error, const char* what) {
  // Winsock's codes are Windows error codes, so the system category has the words for them; the
  // generic one expects errno values.
  return std::system_error(error, std::system_category(), what);
}

std::system_error last_socket_error(const char* what) { return socket_error(::WSAGetLastError(), what); }

Socket socket_system::stream_socket() { return new_socket(SOCK_STREAM, IPPROTO_TCP); }

Socket listen_loopback(int port) {
  Socket socket = socket_system::stream_socket();
  // Not SO_REUSEADDR: on Windows it would let another program bind the port beside us.
  const BOOL yes = TRUE;
  if (::setsockopt(raw(socket.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                   sizeof yes) != 0)
    throw last_socket_error("setsockopt");
  const sockaddr_in address = loopback(port);
  if (::bind(raw(socket.get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw last_socket_error("bind");
  if (::listen(raw(socket.get()), SOMAXCONN) != 0) throw last_socket_error("listen");
  return socket;
}

int local_port(SocketHandle socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw last_socket_error("getsockname");
  return ntohs(address.sin_port);
}

Accepted accept_connection(SocketHandle listener) {
  const SOCKET client = ::accept(raw(listener), nullptr, nullptr);
  // accept takes no flags for this, so prepared() sets the new handle up afterwards.
  if (client != INVALID_SOCKET) return {prepared(client), false};
  const int error = ::WSAGetLastError();
  // WSAECONNRESET means the peer left before it was accepted, which is no shortage. Other errors,
  // such as WSAEMFILE, set exhausted.
  return {Socket(), error != WSAEWOULDBLOCK && error != WSAEINTR && error != WSAECONNRESET};
}

std::optional<ConnectOutcome> socket_system::start_connect(SocketHandle socket, int port) {
  const sockaddr_in address = loopback(port);
  if (::connect(raw(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return ConnectOutcome::connected;
  const int error = ::WSAGetLastError();
  if (error == WSAECONNREFUSED) return ConnectOutcome::refused;
  // Winsock reports a connection under way as WSAEWOULDBLOCK, where Linux says EINPROGRESS.
  if (error != WSAEWOULDBLOCK) throw socket_error(error, "connect");
  return std::nullopt;
}

ConnectOutcome socket_system::finish_connect(SocketHandle socket, Clock::time_point deadline) {
  // select, not WSAPoll: older Windows' WSAPoll never reports a refused connection.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  // A made connection shows up in the writable set and a failed one in the exception set, so both
  // are watched.
  FD_SET(raw(socket), &writable);
  FD_SET(raw(socket), &failed);
  const int ms = remaining_ms(deadline);
  // Splits into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  const int ready = ::select(0, nullptr, &writable, &failed, &wait);
  if (ready == SOCKET_ERROR) throw last_socket_error("select");
  if (ready == 0) return ConnectOutcome::timed_out;
  if (FD_ISSET(raw(socket), &failed)) {
    int reason = 0;
    int length = sizeof reason;
    ::getsockopt(raw(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&reason), &length);
    // reason starts at 0 and stays so if getsockopt cannot supply it; a failure without a known
    // reason counts as a refusal.
    if (reason == WSAECONNREFUSED || reason == 0) return ConnectOutcome::refused;
    throw socket_error(reason, "connect");
  }
  return ConnectOutcome::connected;
}

Transfer send_some(SocketHandle socket, std::string_view data) {
  // Winsock takes an int length, so one call offers at most 1 GiB: for 3 GiB of data the size is
  // 1073741824, where a plain cast would not fit. The caller sees the count in bytes and sends the
  // rest.
  const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
  const int n = ::send(raw(socket), data.data(), size, 0);
  if (n >= 0) return {Transfer::Outcome::moved, static_cast<std::size_t>(n)};
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return {Transfer::Outcome::would_block};
  return {Transfer::Outcome::failed, 0, error};
}

Transfer receive_some(SocketHandle socket, char* buffer, std::size_t size) {
  // Capped as in send_some(). A size of 0 would return 0 and read as closed, so size must be above
  // zero.
  const int n = ::recv(raw(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (n > 0) return {Transfer::Outcome::moved, static_cast<std::size_t>(n)};
  if (n == 0) return {Transfer::Outcome::closed};
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return {Transfer::Outcome::would_block};
  // A connection aborted on this side reads as closed too, just like a reset by the peer.
  if (error == WSAECONNRESET || error == WSAECONNABORTED) return {Transfer::Outcome::closed};
  return {Transfer::Outcome::failed, 0, error};
}

void shutdown_sending(SocketHandle socket) { ::shutdown(raw(socket), SD_SEND); }

int poll_sockets(std::span<PollEntry> entries, int timeout_ms) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(entries.size());
  for (const auto& entry : entries) {
    fds.push_back({raw(entry.socket), static_cast<SHORT>((entry.read ? POLLRDNORM : 0) | (entry.write ? POLLWRNORM : 0)), 0});
  }
  const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (ready == SOCKET_ERROR) throw last_socket_error("WSAPoll");
  // revents also reports errors and hang-ups nobody asked for, so ready means something happened,
  // not that a read or write will succeed.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = ready > 0 && fds[i].revents != 0;
  return std::max(ready, 0);
}

// A datagram socket connected to itself: one byte sent makes it readable, and
// it stays so, since nobody reads it.
WakeUp::WakeUp() {
  Socket socket = new_socket(SOCK_DGRAM, IPPROTO_UDP);
  // Port 0 lets the system choose; getsockname then writes the chosen port into address, which
  // connect needs. The three steps only work in this order, and || stops at the first failure.
  sockaddr_in address = loopback(0);
  int length = sizeof address;
  if (::bind(raw(socket.get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(raw(socket.get()), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(raw(socket.get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw last_socket_error("wake-up socket");
  // Ownership moves only after every step has succeeded; until then a throw closes the socket
  // through its local owner.
  handle_ = socket.release();
}

void WakeUp::signal() {
  // Repeated signals merely queue more datagrams. The socket is non-blocking, so a full buffer
  // does not stall the caller, and the bytes already waiting keep it readable.
  const char one = 1;
  ::send(raw(handle_), &one, 1, 0);
}

}  // namespace kavrel::platform
