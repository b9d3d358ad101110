#include "service/command_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

// Each side's message starts with its own label, so a proof made by one side
// can never be passed off as the other's.
std::string hmac_hex(std::string_view token, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
    throw std::runtime_error("HMAC-SHA256 failed");
  return to_hex(digest, length);
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Waits for `events` on fd until `deadline`; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left_until(deadline).count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw ChannelContactError(std::strerror(errno));
  }
}

enum class Read { done, closed, timed_out };

// Appends to `buffer` until `complete(buffer)` holds, the peer closes, or the deadline passes.
template <class Complete>
Read read_until(int fd, std::string& buffer, std::size_t limit, Clock::time_point deadline,
                Complete complete) {
  char chunk[4096];
  while (!complete(buffer)) {
    if (buffer.size() >= limit) return Read::done;
    if (!wait_for(fd, POLLIN, deadline)) return Read::timed_out;
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limit - buffer.size()), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return Read::closed;
      throw ChannelContactError(std::strerror(errno));
    }
    if (n == 0) return Read::closed;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return Read::done;
}

void send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) throw ChannelContactError("the service stopped reading");
      continue;
    }
    if (n < 0) throw ChannelContactError(std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  if (RAND_bytes(data.data(), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("No secure random source for the command channel");
  std::string hex = to_hex(data.data(), bytes);
  OPENSSL_cleanse(data.data(), bytes);
  return hex;
}

std::string service_proof(std::string_view token, std::string_view client_nonce,
                          std::string_view service_nonce) {
  std::string message = "kavrel service\n";
  message.append(client_nonce).append("\n").append(service_nonce);
  return hmac_hex(token, message);
}

std::string client_proof(std::string_view token, std::string_view client_nonce,
                         std::string_view service_nonce, std::string_view command) {
  std::string message = "kavrel client\n";
  message.append(client_nonce).append("\n").append(service_nonce).append("\n").append(command);
  return hmac_hex(token, message);
}

bool same_proof(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

ChannelReply exchange_command(int port, std::string_view token, std::string_view command,
                              std::chrono::milliseconds timeout, std::size_t max_reply_bytes) {
  using Outcome = ChannelReply::Outcome;
  ChannelReply result;
  Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (socket.fd < 0) throw ChannelContactError(std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto deadline = Clock::now() + timeout;
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    if (errno == ECONNREFUSED) return {Outcome::refused, {}};
    if (errno != EINPROGRESS) throw ChannelContactError(std::strerror(errno));
    if (!wait_for(socket.fd, POLLOUT, deadline)) return {Outcome::timed_out, {}};
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
    if (error == ECONNREFUSED) return {Outcome::refused, {}};
    if (error != 0) throw ChannelContactError(std::strerror(error));
  }

  const std::string client_nonce = random_hex(32);
  deadline = Clock::now() + timeout;
  send_all(socket.fd, std::string(CHANNEL_GREETING) + " " + client_nonce + "\n", deadline);

  // The service's line: its nonce and its proof. Anything else, including a
  // plausible reply text, comes from a program that does not hold the token.
  std::string line;
  const auto has_line = [](const std::string& b) { return b.find('\n') != std::string::npos; };
  switch (read_until(socket.fd, line, 256, deadline, has_line)) {
    case Read::timed_out:
      return {Outcome::timed_out, {}};
    case Read::closed:
      // A service at its limit closes without a word; an empty close proves nothing either way.
      if (line.empty()) return {Outcome::timed_out, {}};
      return {Outcome::impostor, {}};
    case Read::done:
      break;
  }
  const auto end = line.find('\n');
  if (end == std::string::npos || end != 129 || line[64] != ' ') return {Outcome::impostor, {}};
  const std::string_view service_nonce = std::string_view(line).substr(0, 64);
  const std::string_view proof = std::string_view(line).substr(65, 64);
  if (!is_hex64(service_nonce) || service_nonce == client_nonce ||
      !same_proof(proof, service_proof(token, client_nonce, service_nonce)))
    return {Outcome::impostor, {}};

  std::string request =
      client_proof(token, client_nonce, service_nonce, command) + " " + std::to_string(command.size()) + "\n";
  request.append(command);
  deadline = Clock::now() + timeout;
  send_all(socket.fd, request, deadline);

  // The reply is sent whole and ended by the close.
  std::string reply = line.substr(end + 1);
  const Read read =
      read_until(socket.fd, reply, max_reply_bytes, deadline, [](const std::string&) { return false; });
  if (read == Read::timed_out && reply.empty()) return {Outcome::timed_out, {}};
  if (reply.size() > max_reply_bytes) reply.resize(max_reply_bytes);
  return {Outcome::answered, std::move(reply)};
}

}  // namespace kavrel
