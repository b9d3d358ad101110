// What the sockets share on every system: ownership, and the steps of a connection.
#include "platform/socket.h"

#include <utility>

#include "platform/socket_system.h"

namespace kavrel::platform {

using Clock = std::chrono::steady_clock;

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-assignment would close the socket and keep an empty handle.
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

void Socket::close() {
  // release() empties the handle first, so a later close() or the destructor finds nothing left to
  // close.
  if (valid()) close_socket(release());
}

Connected connect_loopback(int port, Clock::time_point deadline) {
  Socket socket = socket_system::stream_socket();
  const std::optional<ConnectOutcome> started = socket_system::start_connect(socket.get(), port);
  const ConnectOutcome outcome = started ? *started : socket_system::finish_connect(socket.get(), deadline);
  // On a refusal or time-out the local socket is closed on return, and the caller gets an empty
  // one.
  if (outcome != ConnectOutcome::connected) return {outcome, {}};
  return {outcome, std::move(socket)};
}

WakeUp::~WakeUp() { close_socket(handle_); }

int socket_system::remaining_ms(Clock::time_point deadline) {
  // The cast drops fractions: 0.9 ms left gives 0, a check without waiting.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace kavrel::platform
