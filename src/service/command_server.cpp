#include "service/command_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "common/utf8.h"
#include "extract/text_codec.h"
#include "service/command_protocol.h"
#include "service/orchestrator.h"
#include "store/config_loader.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxLineBytes = 256;  // greeting and proof lines are far shorter
const std::string kTooLarge = fmt::format("ERROR Request too large (at most {} bytes)", MAX_COMMAND_BYTES);

class SocketError : public std::system_error {
 public:
  SocketError(const char* what) : std::system_error(errno, std::generic_category(), what) {}
};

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

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One accepted connection, non-blocking; every wait also ends when the
// channel closes (its wake descriptor becomes readable).
class Connection {
 public:
  Connection(int fd, int wake_fd, Clock::time_point deadline)
      : fd_(fd), wake_fd_(wake_fd), deadline_(deadline) {}

  // Reads until `size` bytes are buffered. False when the peer closed, the
  // deadline passed or the channel closed first.
  bool fill(std::size_t size) {
    char chunk[4096];
    while (buffer_.size() < size) {
      if (!wait(POLLIN)) return false;
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - buffer_.size()), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads one line of at most `limit` bytes; absent when none came in time,
  // "too long" when `limit` bytes came without a line feed.
  enum class Line { ok, missing, too_long };
  Line read_line(std::size_t limit, std::string& line) {
    char chunk[512];
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        if (end > limit) return Line::too_long;
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Line::ok;
      }
      if (buffer_.size() >= limit) return Line::too_long;
      if (!wait(POLLIN)) return Line::missing;
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, limit + 1 - buffer_.size()), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Line::missing;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string take(std::size_t size) {
    std::string out = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return out;
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        if (!wait(POLLOUT)) throw SocketError("send");
        continue;
      }
      if (n <= 0) throw SocketError("send");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The last message: sent, then the sending side closed. Bytes the client
  // sent beyond its request are read away first, because a close with
  // unread data resets the connection and can throw the reply away.
  void finish(std::string_view reply) {
    send(reply);
    ::shutdown(fd_, SHUT_WR);
    char chunk[4096];
    for (std::size_t drained = 0; drained < 65536;) {
      const ssize_t m = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (m <= 0) break;
      drained += static_cast<std::size_t>(m);
    }
  }
  // A new deadline for sending the reply of a command that took its time.
  void extend(Clock::time_point deadline) { deadline_ = deadline; }

 private:
  bool wait(short events) {
    for (;;) {
      pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, remaining_ms(deadline_));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (fds[1].revents & POLLIN)) return false;
      return true;
    }
  }

  int fd_;
  int wake_fd_;
  Clock::time_point deadline_;
  std::string buffer_;
};

bool greeting_arrived(int fd) {
  char peek[kMaxLineBytes];
  const ssize_t n = ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::memchr(peek, '\n', static_cast<std::size_t>(n)) != nullptr;
}

const char* py_bool(bool value) { return value ? "True" : "False"; }

std::string json_text(const nlohmann::ordered_json& value, const char* fallback) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return fallback;
  return value.dump();
}

}  // namespace

fs::path command_token_path() { return get_user_data_dir() / "command.token"; }

std::string channel_unavailable_message(const std::string& error) {
  return fmt::format("Command channel unavailable ({}): maintenance commands cannot reach this indexer.",
                     error);
}

std::int64_t ThrottledCount::add(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++unreported_;
  if (last_report_ && now - *last_report_ < interval_) return 0;
  last_report_ = now;
  return std::exchange(unreported_, 0);
}

std::int64_t ThrottledCount::take_unreported() {
  std::lock_guard lock(mutex_);
  return std::exchange(unreported_, 0);
}

CommandServer::CommandServer(FileIndexerOrchestrator& orchestrator, int port)
    : orchestrator_(orchestrator), port_(port) {}

CommandServer::~CommandServer() {
  if (open_) stop();
}

std::string CommandServer::current_token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

std::optional<std::string> CommandServer::bind_error() const {
  std::lock_guard lock(token_mutex_);
  return bind_error_;
}

void CommandServer::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (open_) return;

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
    if (::listen(fd, 16) < 0) throw SocketError("listen");
  } catch (const std::exception& e) {
    spdlog::error("Command server failed to bind to 127.0.0.1:{}: {}", port_, e.what());
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(token_mutex_);
    bind_error_ = e.what();
    return;
  }

  // Only now that the port is ours: a client that reads this token reaches us.
  const std::string token = random_hex(32);
  try {
    write_token_file(command_token_path(), token);
  } catch (...) {
    ::close(fd);
    throw;
  }
  {
    std::lock_guard lock(token_mutex_);
    token_ = token;
    bind_error_.reset();
  }
  listen_fd_ = fd;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = false;
  }
  open_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
  for (int i = 0; i < POOL_SIZE; ++i) pool_.emplace_back([this] { pool_loop(); });
  spdlog::info("Command server listening on 127.0.0.1:{}", port_);
}

void CommandServer::stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (open_.exchange(false) || acceptor_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    // A command in progress (a long CLEANUP) is finished, never left running
    // against an orchestrator that may be destroyed next.
    for (auto& thread : pool_) thread.join();
    pool_.clear();
    for (const auto& waiting : waiting_) ::close(waiting.fd);
    waiting_.clear();
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
  }
  if (const auto missed = rejected_.take_unreported())
    spdlog::warn("Command server rejected {} more requests with an invalid or missing token", missed);
  {
    std::lock_guard lock(token_mutex_);
    token_.clear();
  }
  spdlog::info("Command server stopped");
}

void CommandServer::accept_loop() {
  try {
    while (open_) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (!open_ || (ready > 0 && (fds[1].revents & POLLIN))) break;
      if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        // Out of descriptors, the pending connection stays ready: do not spin on it.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(100ms);
        continue;
      }
      {
        std::lock_guard lock(queue_mutex_);
        if (waiting_.size() < MAX_WAITING) {
          waiting_.push_back({client, Clock::now() + REQUEST_DEADLINE});
          queue_cv_.notify_one();
          continue;
        }
      }
      ::close(client);  // flooded: the client's own retry comes back later
    }
  } catch (const std::exception& e) {
    spdlog::error("Command server loop crashed: {}", e.what());
  }
}

void CommandServer::pool_loop() {
  for (;;) {
    Waiting next{};
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      next = waiting_.front();
      waiting_.pop_front();
    }
    // Every connection queued ahead of a client was accepted before it, so
    // its deadline has passed by the client's own: idle ones delay the
    // client by one deadline at most. A connection taken after its deadline
    // is served only when its whole greeting is already there (a client
    // sends it at once), with a fresh deadline for the rest of the exchange.
    if (Clock::now() < next.deadline)
      serve_connection(next.fd, next.deadline);
    else if (greeting_arrived(next.fd))
      serve_connection(next.fd, Clock::now() + REQUEST_DEADLINE);
    ::close(next.fd);
  }
}

void CommandServer::note_rejected() {
  const auto count = rejected_.add(Clock::now());
  if (count == 1)
    spdlog::warn("Command server rejected a request with an invalid or missing token");
  else if (count > 1)
    spdlog::warn("Command server rejected {} requests with an invalid or missing token", count);
}

void CommandServer::serve_connection(int fd, Clock::time_point deadline) {
  Connection connection(fd, wake_fd_, deadline);
  try {
    std::string line;
    // A connection that says nothing is closed at its deadline without a word.
    const auto greeting = connection.read_line(kMaxLineBytes, line);
    if (greeting == Connection::Line::missing) return;
    if (greeting == Connection::Line::too_long) {
      connection.finish(kTooLarge);
      return;
    }
    const std::string prefix = std::string(CHANNEL_GREETING) + " ";
    if (greeting != Connection::Line::ok || !line.starts_with(prefix) ||
        !is_hex64(std::string_view(line).substr(prefix.size()))) {
      // Also what a client of the old protocol gets, which sent the token itself.
      note_rejected();
      connection.finish("ERROR Unauthorized");
      return;
    }
    const std::string client_nonce = line.substr(prefix.size());
    // A client sends its greeting at once; one taken from the queue just
    // before its deadline still gets a whole deadline for its proof, else it
    // would be cut off between the two messages of one exchange.
    connection.extend(Clock::now() + REQUEST_DEADLINE);
    const std::string token = current_token();
    if (token.empty()) return;  // closing
    const std::string service_nonce = random_hex(32);
    connection.send(service_nonce + " " + service_proof(token, client_nonce, service_nonce) + "\n");

    const auto header = connection.read_line(kMaxLineBytes, line);
    if (header == Connection::Line::missing) return;
    if (header == Connection::Line::too_long) {
      connection.finish(kTooLarge);
      return;
    }
    const auto blank = line.find(' ');
    const std::string proof = line.substr(0, blank);
    const std::string length_text = blank == std::string::npos ? "" : line.substr(blank + 1);
    std::size_t length = 0;
    const auto parsed = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (length_text.empty() || parsed.ec != std::errc() ||
        parsed.ptr != length_text.data() + length_text.size()) {
      note_rejected();
      connection.finish("ERROR Unauthorized");
      return;
    }
    if (length > MAX_COMMAND_BYTES) {
      connection.finish(kTooLarge);
      return;
    }
    if (!connection.fill(length)) return;  // cut short or too slow: nothing to answer
    const std::string command = connection.take(length);
    if (!same_proof(proof, client_proof(token, client_nonce, service_nonce, command)) ||
        current_token() != token) {
      note_rejected();
      connection.finish("ERROR Unauthorized");
      return;
    }
    if (!is_valid_utf8(command)) {
      spdlog::error("Command server error: request is not valid UTF-8");
      connection.finish("ERROR Request is not valid UTF-8");
      return;
    }
    const std::string reply = _handle_command(command);
    connection.extend(Clock::now() + REQUEST_DEADLINE);
    connection.finish(reply);
  } catch (const SocketError&) {
    // The peer went away; nothing to answer.
  } catch (const std::exception& e) {
    if (open_) spdlog::error("Command server error: {}", e.what());
  }
}

std::string CommandServer::_handle_command(std::string_view request) {
  const std::string command = trim(request);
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
      {"models", orchestrator_.model_status()},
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
  lines.push_back("Waiting for the model: " + count(db, "waiting_for_model"));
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
  for (const auto& line : model_status_lines(section("models"))) lines.push_back("  " + line);
  const json max_size = config.contains("max_file_size_mb") ? config["max_file_size_mb"] : json(50);
  lines.insert(lines.end(), {"", "Configuration:", "  Watched folders: " + count(config, "watched_folders"),
                             "  File extensions: " + count(config, "file_extensions"),
                             "  Max file size: " + json_text(max_size, "50") + " MB"});

  // File names and document types come from the disk and the model: a
  // name may not drive the terminal that shows this text.
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += escape_control_characters(lines[i]);
  }
  return text;
}

}  // namespace kavrel
