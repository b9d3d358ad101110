#include "service/command_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "extract/text_codec.h"
#include "service/orchestrator.h"
#include "store/config_loader.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kavrel {
namespace {

constexpr std::size_t kMaxRequestBytes = 4096;
// A client that connects and sends nothing must not hold the channel; ours sends at once.
constexpr int kRequestWaitMs = 2000;
constexpr int kAcceptWaitMs = 1000;

class SocketError : public std::system_error {
 public:
  SocketError(const char* what) : std::system_error(errno, std::generic_category(), what) {}
};

std::string new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("No secure random source for the command token");
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return hex;
}

// Owner-only token file, emptied and rewritten in place; links are refused.
void write_token_file(const fs::path& path, const std::string& token) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
  const char* data = token.data();
  std::size_t left = token.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "Cannot write " + path.string());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw SocketError("send");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* py_bool(bool value) { return value ? "True" : "False"; }

std::string json_text(const nlohmann::ordered_json& value, const char* fallback) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return fallback;
  return value.dump();
}

}  // namespace

fs::path command_token_path() { return get_user_data_dir() / "command.token"; }

CommandServer::CommandServer(FileIndexerOrchestrator& orchestrator, int port)
    : orchestrator_(orchestrator), port_(port) {}

CommandServer::~CommandServer() {
  if (channel_) stop();
}

std::string CommandServer::current_token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

void CommandServer::start() {
  if (is_open()) return;
  // A thread whose loop failed has already left it; reopening starts a new one.
  if (thread_.joinable()) {
    if (channel_->done.is_set())
      thread_.join();
    else
      thread_.detach();
  }
  const std::string token = new_token();
  write_token_file(command_token_path(), token);
  {
    std::lock_guard lock(token_mutex_);
    token_ = token;
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  try {
    if (fd < 0) throw SocketError("socket");
    const int yes = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) < 0) throw SocketError("setsockopt");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) throw SocketError("bind");
    if (::listen(fd, 1) < 0) throw SocketError("listen");
  } catch (const std::exception& e) {
    spdlog::error("Command server failed to bind to 127.0.0.1:{}: {}", port_, e.what());
    if (fd >= 0) ::close(fd);
    return;
  }

  auto channel = std::make_shared<Channel>();
  channel->listen_fd = fd;
  channel->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  channel->open = true;
  channel_ = channel;
  thread_ = std::thread([channel, this] { serve(channel, this); });
  spdlog::info("Command server listening on 127.0.0.1:{}", port_);
}

void CommandServer::stop() {
  if (channel_) {
    channel_->open = false;
    {
      // Shutting the listening socket down refuses new clients at once, also
      // while the thread is still inside a command; the thread closes it.
      std::lock_guard lock(channel_->fd_mutex);
      if (channel_->listen_fd >= 0) ::shutdown(channel_->listen_fd, SHUT_RDWR);
      if (channel_->wake_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(channel_->wake_fd, &one, sizeof one);
      }
    }
    if (thread_.joinable()) {
      if (channel_->done.wait_for(2s))
        thread_.join();
      else
        thread_.detach();  // inside a long command; it closes its own sockets when done
    }
    channel_.reset();
  }
  {
    std::lock_guard lock(token_mutex_);
    token_.clear();
  }
  spdlog::info("Command server stopped");
}

void CommandServer::serve(const std::shared_ptr<Channel>& channel, CommandServer* server) {
  int listen_fd;
  int wake_fd;
  {
    std::lock_guard lock(channel->fd_mutex);
    listen_fd = channel->listen_fd;
    wake_fd = channel->wake_fd;
  }
  try {
    while (channel->open) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, kAcceptWaitMs);
      if (!channel->open) break;
      if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // Socket failures are passed over while open; out of descriptors, the
        // pending connection stays ready, so do not spin on it.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(100ms);
        continue;
      }
      server->serve_connection(*channel, client);
      ::close(client);
    }
  } catch (const std::exception& e) {
    spdlog::error("Command server loop crashed: {}", e.what());
  }
  channel->open = false;
  {
    std::lock_guard lock(channel->fd_mutex);
    ::close(channel->listen_fd);
    if (channel->wake_fd >= 0) ::close(channel->wake_fd);
    channel->listen_fd = channel->wake_fd = -1;
  }
  channel->done.set();
}

void CommandServer::serve_connection(Channel& channel, int fd) {
  try {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, kRequestWaitMs) <= 0) return;  // nothing sent in time: closed without a reply
    // A client that stops reading must not hold the channel either.
    const timeval send_wait{kRequestWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
    char buffer[kMaxRequestBytes];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    const std::string_view raw(buffer, static_cast<std::size_t>(n));
    if (!is_valid_utf8(raw)) throw std::runtime_error("request is not valid UTF-8");
    const std::string request = trim(raw);
    if (request.empty()) return;
    send_all(fd, _handle_command(request));
    // Bytes beyond the first read would make the close reset the connection,
    // and a reset can throw away the reply before the client has read it.
    ::shutdown(fd, SHUT_WR);
    for (std::size_t drained = 0; drained < 65536;) {
      const ssize_t m = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (m <= 0) break;
      drained += static_cast<std::size_t>(m);
    }
  } catch (const SocketError&) {
    // The peer went away; nothing to answer.
  } catch (const std::exception& e) {
    if (channel.open) spdlog::error("Command server error: {}", e.what());
  }
}

std::string CommandServer::_handle_command(std::string_view request) {
  const auto newline = request.find('\n');
  const std::string_view token_line = request.substr(0, newline);
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view{} : request.substr(newline + 1);

  const std::string token = current_token();
  const bool authorised = !token.empty() && token_line.size() == token.size() &&
                          CRYPTO_memcmp(token_line.data(), token.data(), token.size()) == 0;
  if (!authorised) {
    spdlog::warn("Command server rejected a request with an invalid or missing token");
    return "ERROR Unauthorized";
  }

  const std::string command = trim(rest);
  try {
    if (command == "REINDEX_ALL") {
      orchestrator_._enqueue_reindex_all(false);
      return "OK Full reindex enqueued (will run after pending tasks)";
    }
    if (command == "REINDEX_ALL_FORCE") {
      orchestrator_._enqueue_reindex_all(true);
      return "OK Forced full reindex enqueued (will run after pending tasks)";
    }
    if (command.starts_with("REINDEX_FILE|")) {
      const std::string path = command.substr(command.find('|') + 1);
      orchestrator_._enqueue_reindex_file(path);
      return fmt::format("OK Reindex of '{}' enqueued", path);
    }
    if (command == "CLEANUP")
      return fmt::format("OK Removed {} missing files", orchestrator_.cleanup_missing_files());
    if (command == "STATS") return _format_stats_response(get_detailed_stats());
    if (command == "PAUSE") {
      orchestrator_.pause();
      return "OK Paused";
    }
    if (command == "RESUME") {
      orchestrator_.resume();
      return "OK Resumed";
    }
    return "ERROR Unknown command: " + command;
  } catch (const std::exception& e) {
    spdlog::error("Command handling failed: {}", e.what());
    return fmt::format("ERROR {}", e.what());
  }
}

nlohmann::ordered_json CommandServer::get_detailed_stats() const {
  const auto db_stats = orchestrator_.db().get_all_stats();
  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  for (auto& record : orchestrator_.db().get_recent_files(365, 5)) recent.push_back(std::move(record));
  const auto& config = orchestrator_.config();
  const auto& counters = orchestrator_.stats();
  return {
      {"database", db_stats},
      {"extensions", db_stats.value("by_extension", nlohmann::ordered_json::object())},
      {"recent_files", recent},
      {"orchestrator",
       {{"is_running", orchestrator_.is_running()},
        {"is_paused", orchestrator_.is_paused()},
        {"stats",
         {{"processed", counters.processed.load()},
          {"skipped", counters.skipped.load()},
          {"failed", counters.failed.load()}}},
        {"watcher_active", orchestrator_.watcher_active()}}},
      {"model", orchestrator_.tagger().get_model_info()},
      {"config",
       {{"watched_folders", config.contains("watched_folders") ? config["watched_folders"].size() : 0},
        {"file_extensions", config.contains("file_extensions") ? config["file_extensions"].size() : 0},
        {"max_file_size_mb", config.value("max_file_size_mb", nlohmann::ordered_json(50))},
        {"use_gpu", config.value("use_gpu", false)}}},
  };
}

std::string CommandServer::_format_stats_response(const nlohmann::ordered_json& stats) {
  using json = nlohmann::ordered_json;
  const json empty = json::object();
  const auto section = [&](const char* key) -> const json& {
    return stats.contains(key) && stats[key].is_object() ? stats[key] : empty;
  };
  const auto count = [](const json& object, const char* key) -> std::string {
    if (!object.contains(key) || object[key].is_null()) return "0";
    return object[key].is_string() ? object[key].get<std::string>() : object[key].dump();
  };
  const auto flag = [](const json& object, const char* key) {
    return py_bool(object.contains(key) && object[key].is_boolean() && object[key].get<bool>());
  };

  const json& db = section("database");
  const json& types =
      db.contains("by_document_type") && db["by_document_type"].is_object() ? db["by_document_type"] : empty;
  const json& extensions = section("extensions");
  const json recent = stats.contains("recent_files") && stats["recent_files"].is_array()
                          ? stats["recent_files"]
                          : json::array();
  const json& orchestrator = section("orchestrator");
  const json& counters =
      orchestrator.contains("stats") && orchestrator["stats"].is_object() ? orchestrator["stats"] : empty;
  const json& model = section("model");
  const json& config = section("config");

  std::vector<std::string> lines;
  lines.push_back("Total files indexed: " + count(db, "total_files"));
  lines.push_back(fmt::format("Unique document types: {}", types.size()));
  const bool indexed = db.contains("last_indexed") && db["last_indexed"].is_string() &&
                       !db["last_indexed"].get<std::string>().empty();
  lines.push_back("Last indexed: " +
                  (indexed ? db["last_indexed"].get<std::string>() : std::string("Never")));
  lines.push_back("Unique tags: " + count(db, "unique_tags_count"));
  if (!types.empty()) {
    lines.insert(lines.end(), {"", "Document types:"});
    int shown = 0;
    for (const auto& [type, n] : types.items()) {
      if (shown++ == 10) break;
      lines.push_back(fmt::format("  {}: {} files", type, json_text(n, "0")));
    }
  }
  if (!extensions.empty()) {
    lines.insert(lines.end(), {"", "File extensions:"});
    int shown = 0;
    for (const auto& [ext, n] : extensions.items()) {
      if (shown++ == 10) break;
      lines.push_back(fmt::format("  {}: {} files", ext, json_text(n, "0")));
    }
  }
  if (!recent.empty()) {
    lines.insert(lines.end(), {"", "Recently indexed (last 5):"});
    for (const auto& file : recent) {
      lines.push_back(fmt::format("  \u2022 {} ({})", json_text(file.value("file_name", json()), "unknown"),
                                  json_text(file.value("document_type", json()), "unknown")));
    }
  }
  lines.insert(lines.end(),
               {"", "System status:", std::string("  Running: ") + flag(orchestrator, "is_running"),
                std::string("  Paused: ") + flag(orchestrator, "is_paused"),
                std::string("  Watcher active: ") + flag(orchestrator, "watcher_active")});
  if (counters.contains("processed") && counters["processed"].is_number() &&
      counters["processed"].get<double>() > 0) {
    lines.push_back("  Session indexed: " + count(counters, "processed"));
    lines.push_back("  Session failed: " + count(counters, "failed"));
  }
  lines.insert(lines.end(),
               {"", "Model info:", std::string("  Text model loaded: ") + flag(model, "text_model_loaded"),
                std::string("  Vision model loaded: ") + flag(model, "vision_model_loaded"),
                std::string("  GPU enabled: ") + flag(model, "use_gpu")});
  const json max_size = config.contains("max_file_size_mb") ? config["max_file_size_mb"] : json(50);
  lines.insert(lines.end(), {"", "Configuration:", "  Watched folders: " + count(config, "watched_folders"),
                             "  File extensions: " + count(config, "file_extensions"),
                             "  Max file size: " + json_text(max_size, "50") + " MB"});

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace kavrel
