// A stand-in for `kavrel-extract --worker` that misbehaves on request: a
// file whose name contains "crash" crashes it, "hang" makes it hang, "oom"
// makes it end the way an allocation refused under the memory limit does;
// any other file gets the text "read FILENAME". It speaks the worker's
// framing (8-byte length, then JSON) on standard input.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace {

bool read_exact(char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(STDIN_FILENO, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void write_all(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(STDIN_FILENO, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) _exit(1);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  for (;;) {
    std::uint64_t size = 0;
    if (!read_exact(reinterpret_cast<char*>(&size), sizeof size)) return 0;
    std::string payload(size, '\0');
    if (!read_exact(payload.data(), payload.size())) return 0;
    const auto request = nlohmann::json::parse(payload);
    const std::string name = std::filesystem::path(request.at("path").get<std::string>()).filename().string();
    if (name.find("crash") != std::string::npos) raise(SIGSEGV);
    if (name.find("hang") != std::string::npos) pause();
    if (name.find("oom") != std::string::npos) _exit(86);
    const std::string reply = nlohmann::json{{"text", "read " + name}, {"content", "all of " + name}}.dump();
    const std::uint64_t length = reply.size();
    write_all(std::string(reinterpret_cast<const char*>(&length), sizeof length) + reply);
  }
}
