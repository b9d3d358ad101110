#pragma once
// What the socket code every system shares (socket.cpp) asks of each system's
// own (socket_linux.cpp, socket_windows.cpp); never included elsewhere.

#include <chrono>
#include <optional>

#include "platform/socket.h"

namespace kavrel::platform::socket_system {

// A non-blocking TCP socket kept from child processes. Throws last_socket_error's error.
Socket stream_socket();

// Starts connecting `socket` to 127.0.0.1:port: the outcome when it is known
// at once, nothing while the connection is under way. Throws std::system_error
// for failures other than a refusal.
std::optional<ConnectOutcome> start_connect(SocketHandle socket, int port);

// Waits for a connection under way until `deadline`. Throws std::system_error
// for failures other than a refusal.
ConnectOutcome finish_connect(SocketHandle socket, std::chrono::steady_clock::time_point deadline);

// Whole milliseconds left until `deadline`, never below zero.
int remaining_ms(std::chrono::steady_clock::time_point deadline);

}  // namespace kavrel::platform::socket_system
