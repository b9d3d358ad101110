/*
 * Runs the client's half of the proof exchange and supplies the hashing, nonce and comparison
 * helpers it is built from. exchange_command connects, sends its nonce, checks the service's line
 * and only then sends the command with its own proof. The socket helpers expect calls that may
 * report would_block, so reads and writes alike wait against an absolute deadline. Refusals,
 * time-outs and failed proofs come back as outcomes, while failing socket calls are thrown as
 * ChannelContactError.
 */
#include "service/command_protocol.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/digest.h"
#include "platform/socket.h"

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

// High half first: the byte 0x3f becomes 3 and then f, so 32 bytes give 64 digits.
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
  const std::vector<unsigned char> digest = platform::hmac_sha256(token, message);
  return to_hex(digest.data(), digest.size());
}

// Clamped at zero so that a passed deadline does not yield a negative wait, which poll-style calls
// commonly take as no limit.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Waits until the socket can be read (or written) or the deadline passes; false on time-out.
bool wait_for(platform::SocketHandle socket, bool write, Clock::time_point deadline) {
  platform::PollEntry entry{socket, !write, write};
  for (;;) {
    const auto left = left_until(deadline);
    try {
      if (platform::poll_sockets({&entry, 1}, static_cast<int>(left.count())) > 0) return true;
    } catch (const std::system_error& e) {
      throw ChannelContactError(e.code().message());
    }
    // Checked after the poll, so a socket that is ready at the deadline still counts, even when no
    // time was left to wait.
    if (left.count() == 0) return false;
  }
}

// done also covers a full buffer: read_until returns it at the limit without the condition being
// met, so the caller has to check what it got.
enum class Read { done, closed, timed_out };

// Appends to `buffer` until `complete(buffer)` holds, the peer closes, or the deadline passes.
template <class Complete>
Read read_until(platform::SocketHandle socket, std::string& buffer, std::size_t limit, Clock::time_point deadline,
                Complete complete) {
  char chunk[4096];
  while (!complete(buffer)) {
    if (buffer.size() >= limit) return Read::done;
    if (!wait_for(socket, false, deadline)) return Read::timed_out;
    const auto got = platform::receive_some(socket, chunk, std::min(sizeof chunk, limit - buffer.size()));
    using Outcome = platform::Transfer::Outcome;
    // Readiness was only a hint; the loop waits again under the same deadline.
    if (got.outcome == Outcome::would_block) continue;
    if (got.outcome == Outcome::closed) return Read::closed;
    if (got.outcome == Outcome::failed) throw ChannelContactError(platform::socket_error(got.error, "recv").code().message());
    buffer.append(chunk, got.bytes);
  }
  return Read::done;
}

// Sends first and waits only when the socket would block. One call may take just part of the data,
// so the sent bytes are cut from the front until none remain.
void send_all(platform::SocketHandle socket, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const auto sent = platform::send_some(socket, data);
    using Outcome = platform::Transfer::Outcome;
    if (sent.outcome == Outcome::would_block) {
      if (!wait_for(socket, true, deadline)) throw ChannelContactError("the service stopped reading");
      continue;
    }
    if (sent.outcome != Outcome::moved)
      throw ChannelContactError(platform::socket_error(sent.error, "send").code().message());
    data.remove_prefix(sent.bytes);
  }
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  if (!platform::random_bytes(data.data(), bytes))
    throw std::runtime_error("No secure random source for the command channel");
  std::string hex = to_hex(data.data(), bytes);
  // Not left behind in freed memory; volatile so the clearing is not optimised away.
  volatile unsigned char* wipe = data.data();
  for (std::size_t i = 0; i < bytes; ++i) wipe[i] = 0;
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
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever differs first.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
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
  auto deadline = Clock::now() + timeout;
  platform::Connected connection;
  try {
    connection = platform::connect_loopback(port, deadline);
  } catch (const std::system_error& e) {
    throw ChannelContactError(e.code().message());
  }
  if (connection.outcome == platform::ConnectOutcome::refused) return {Outcome::refused, {}};
  if (connection.outcome == platform::ConnectOutcome::timed_out) return {Outcome::timed_out, {}};
  const platform::SocketHandle socket = connection.socket.get();

  const std::string client_nonce = random_hex(32);
  // The time-out starts afresh at each stage, so a slow connect does not eat into the wait for the
  // service's line.
  deadline = Clock::now() + timeout;
  send_all(socket, std::string(CHANNEL_GREETING) + " " + client_nonce + "\n", deadline);

  // The service's line: its nonce and its proof. Anything else, including a
  // plausible reply text, comes from a program that does not hold the token.
  std::string line;
  const auto has_line = [](const std::string& b) { return b.find('\n') != std::string::npos; };
  switch (read_until(socket, line, 256, deadline, has_line)) {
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
  // 64 nonce digits, a space and 64 proof digits put the newline at index 129. The position is
  // tested before line[64] is read, so a short line is not indexed out of range.
  if (end == std::string::npos || end != 129 || line[64] != ' ') return {Outcome::impostor, {}};
  const std::string_view service_nonce = std::string_view(line).substr(0, 64);
  const std::string_view proof = std::string_view(line).substr(65, 64);
  // A nonce equal to ours is turned down before the proof is even computed, so an echo of the
  // greeting's nonce gets nowhere.
  if (!is_hex64(service_nonce) || service_nonce == client_nonce ||
      !same_proof(proof, service_proof(token, client_nonce, service_nonce)))
    return {Outcome::impostor, {}};

  // For STATS the request is the 64-digit proof, a space, 5, a newline and STATS.
  std::string request =
      client_proof(token, client_nonce, service_nonce, command) + " " + std::to_string(command.size()) + "\n";
  request.append(command);
  deadline = Clock::now() + timeout;
  send_all(socket, request, deadline);

  // The reply is sent whole and ended by the close.
  std::string reply = line.substr(end + 1);
  // The condition is never met, so reading ends at the close, the limit or the deadline. The
  // buffer may start non-empty: the first read allowed 256 bytes and the service's line takes 130,
  // so up to 126 bytes of reply can already be here.
  const Read read =
      read_until(socket, reply, max_reply_bytes, deadline, [](const std::string&) { return false; });
  if (read == Read::timed_out && reply.empty()) return {Outcome::timed_out, {}};
  // read_until does not grow the buffer past its limit, so this trims only bytes left over from
  // the first read, when the caller's limit is smaller than those.
  if (reply.size() > max_reply_bytes) reply.resize(max_reply_bytes);
  return {Outcome::answered, std::move(reply)};
}

}  // namespace kavrel
