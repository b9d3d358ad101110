#include "service/maintenance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "service/command_server.h"
#include "service/orchestrator.h"
#include "store/database.h"
#include "store/instance_lock.h"

namespace fs = std::filesystem;

namespace kavrel {
namespace {

constexpr int kTimeoutMs = 3000;
constexpr std::size_t kMaxReplyBytes = 65536;

void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Outcomes of one attempt that the client treats differently.
enum class Attempt { answered, refused, timed_out };

class ContactError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

Attempt try_once(int port, const std::string& request, std::string& reply) {
  Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (socket.fd < 0) throw ContactError(std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    if (errno == ECONNREFUSED) return Attempt::refused;
    if (errno != EINPROGRESS) throw ContactError(std::strerror(errno));
    pollfd pfd{socket.fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, kTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) throw ContactError(std::strerror(errno));
    if (ready == 0) return Attempt::timed_out;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
    if (error == ECONNREFUSED) return Attempt::refused;
    if (error != 0) throw ContactError(std::strerror(error));
  }
  // One write on a fresh loopback connection; a short one only happens on failure.
  ssize_t sent;
  do {
    sent = ::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) throw ContactError(std::strerror(errno));
  if (static_cast<std::size_t>(sent) != request.size())
    throw ContactError("the request was only partly sent");

  // The service sends its reply whole and closes; read until then, within the time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  char buffer[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return reply.empty() ? Attempt::timed_out : Attempt::answered;
    pollfd pfd{socket.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready == 0) return reply.empty() ? Attempt::timed_out : Attempt::answered;
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw ContactError(std::strerror(errno));
    }
    const ssize_t n = ::recv(socket.fd, buffer, std::min(sizeof buffer, kMaxReplyBytes - reply.size()), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return Attempt::answered;
      throw ContactError(std::strerror(errno));
    }
    if (n == 0) return Attempt::answered;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.size() >= kMaxReplyBytes) return Attempt::answered;
  }
}

std::string section_rule() { return console_rule('-'); }

// The question before a long operation; true to go on.
bool confirm() {
  if (!::isatty(STDIN_FILENO)) {
    out("Non-interactive session \u2014 proceeding without confirmation.");
    return true;
  }
  std::fputs("Are you sure you want to continue? (yes/NO): ", stdout);
  std::fflush(stdout);
  std::string answer;
  std::getline(std::cin, answer);  // end of input is no "yes"
  if (ascii_lower(trim(answer)) == "yes") return true;
  out("Reindex cancelled.");
  return false;
}

int show_stats() {
  try {
    const FileDatabase db;
    const auto stats = db.get_all_stats();
    print_banner();
    out("\U0001F4CA DATABASE STATISTICS");
    out(section_rule());
    out(fmt::format("Total files indexed: {}", stats.value("total_files", 0)));
    const auto types = stats.contains("by_document_type") && stats["by_document_type"].is_object()
                           ? stats["by_document_type"]
                           : nlohmann::ordered_json::object();
    out(fmt::format("Unique document types: {}", types.size()));
    const bool indexed = stats.contains("last_indexed") && stats["last_indexed"].is_string() &&
                         !stats["last_indexed"].get<std::string>().empty();
    out("Last indexed: " + (indexed ? stats["last_indexed"].get<std::string>() : std::string("Never")));
    out(fmt::format("Unique tags: {}", stats.value("unique_tags_count", 0)));
    if (!types.empty()) {
      out("");
      out("\U0001F4D1 Document types:");
      int shown = 0;
      for (const auto& [type, count] : types.items()) {
        if (shown++ == 10) break;
        out(fmt::format("  {}: {} files", type, count.is_string() ? count.get<std::string>() : count.dump()));
      }
    }
    return 0;
  } catch (const std::exception& e) {
    out(fmt::format("Error getting stats: {}", e.what()));
    return 1;
  }
}

}  // namespace

std::optional<std::string> maintenance_command(const ServiceOptions& options) {
  if (options.cleanup) return "CLEANUP";
  if (options.reindex) return "REINDEX_ALL";
  if (options.reindex_force) return "REINDEX_ALL_FORCE";
  if (options.reindex_file) return "REINDEX_FILE|" + *options.reindex_file;
  if (options.stats) return "STATS";
  return std::nullopt;
}

bool send_command_to_daemon(const ServiceOptions& options, int port, int retries, double delay) {
  const auto command = maintenance_command(options);
  if (!command) return false;
  std::ifstream file(command_token_path(), std::ios::binary);
  if (!file) return false;
  std::stringstream content;
  content << file.rdbuf();
  const std::string token = trim(content.str());
  const std::string request = token + "\n" + *command;

  for (int attempt = 0; attempt < retries; ++attempt) {
    std::string reply;
    try {
      if (try_once(port, request, reply) == Attempt::answered) {
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return true;
      }
    } catch (const ContactError& e) {
      out(fmt::format("Failed to contact indexer daemon: {}", e.what()));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
  return false;
}

int run_maintenance_command_direct(const ServiceOptions& options) {
  SingleInstance lock("kavrelcli_maintenance");  // held until the process ends
  if (lock.is_already_running()) {
    out("Another maintenance command is already running. Please wait.");
    return 1;
  }
  if (options.stats) return show_stats();

  try {
    spdlog::info("Initializing orchestrator for maintenance...");
    FileIndexerOrchestrator orchestrator;
    if (options.cleanup) {
      print_banner();
      out("\U0001F9F9 CLEANUP MODE");
      out(section_rule());
      const auto deleted = orchestrator.cleanup_missing_files();
      out("");
      out(fmt::format("\u2705 Cleanup complete: {} records removed", deleted));
    } else if (options.reindex || options.reindex_force) {
      const bool force = !options.reindex;
      print_banner();
      if (force) {
        out("\U0001F504 FORCE REINDEX MODE");
        out(section_rule());
        out("\u26A0\uFE0F  This will walk every watched folder and re-analyse EVERY file,");
        out("   even ones that haven't changed since they were last indexed.");
      } else {
        out("\U0001F504 FULL REINDEX MODE");
        out(section_rule());
        out("\u26A0\uFE0F  This will walk every watched folder and re-analyse each file.");
        out("   Already-indexed files are left in place until confirmed replaced.");
      }
      out("   This may take a long time for large directories.");
      out("");
      if (!confirm()) return 0;
      const auto count = orchestrator.reindex_all_sync(force);
      out("");
      out(fmt::format("\u2705 {} complete: {} files indexed", force ? "Force reindex" : "Reindex", count));
    } else if (options.reindex_file) {
      const std::string& path = *options.reindex_file;
      print_banner();
      out("\U0001F504 SINGLE FILE REINDEX MODE");
      out(section_rule());
      std::error_code ec;
      if (!fs::exists(path, ec)) {
        out("\u274C File not found: " + path);
        return 0;
      }
      out("Reindexing: " + path);
      out(orchestrator.reindex_file_sync(path) ? "\u2705 Successfully reindexed: " + path
                                               : "\u274C Failed to reindex: " + path);
    }
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("Maintenance command failed: {}", e.what());
    return 1;
  }
}

}  // namespace kavrel
