#pragma once
// The wire protocol of the command channel, both ends.
//
// The token in command.token never travels. Each side proves that it holds
// it with HMAC-SHA256 over fresh random nonces from both sides, so a program
// that listens on the port in the service's place learns nothing and cannot
// answer for it, and a recorded exchange cannot be replayed:
//
//   client:  "KAVREL-CHANNEL 1 <client nonce>\n"
//   service: "<service nonce> <service proof>\n"
//   client:  "<client proof> <command length>\n<command>"   (only after checking the service's proof)
//   service: the reply, then it closes the connection.
//
// Nonces are 32 random bytes and proofs 32 bytes, both as 64 lower-case hex
// digits. The service proof covers both nonces; the client proof covers both
// nonces and the command, so a command cannot be swapped on the way. The
// command is framed by its length, so it may hold any bytes a path can.
//
// Every function here may run on any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavrel {

inline constexpr std::string_view CHANNEL_GREETING = "KAVREL-CHANNEL 1";
// Longest command the service reads; a longer one is answered with an error line.
inline constexpr std::size_t MAX_COMMAND_BYTES = 4096;

// `bytes` bytes from the system's secure random source as lower-case hex.
std::string random_hex(std::size_t bytes);
// HMAC-SHA256 of the service's side of one exchange, as lower-case hex.
std::string service_proof(std::string_view token, std::string_view client_nonce,
                          std::string_view service_nonce);
// HMAC-SHA256 of the client's side of one exchange, as lower-case hex.
std::string client_proof(std::string_view token, std::string_view client_nonce,
                         std::string_view service_nonce, std::string_view command);
// Equality of two proofs in a time that does not depend on where they differ.
bool same_proof(std::string_view a, std::string_view b);
// True for exactly 64 lower-case hex digits.
bool is_hex64(std::string_view text);

// Failure of the contact itself, other than a refusal or a time-out.
class ChannelContactError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ChannelReply {
  enum class Outcome {
    answered,   // the service proved itself and replied (text holds the reply)
    refused,    // nothing listens on the port
    timed_out,  // no connection, or no answer, within the time-out
    impostor,   // something answered without proving that it holds the token; nothing was sent to it
  };
  Outcome outcome = Outcome::refused;
  std::string text;
};

// One exchange with the service on 127.0.0.1:port: connection, proofs,
// command, reply (at most `max_reply_bytes`). `timeout` bounds the connection
// and each wait for the service. Throws ChannelContactError for any other
// failure of the socket calls.
ChannelReply exchange_command(int port, std::string_view token, std::string_view command,
                              std::chrono::milliseconds timeout, std::size_t max_reply_bytes = 65536);

}  // namespace kavrel
