#include "store/database.h"

#include "store/content_index.h"
#include "store/md5.h"
#include "store/model_waits.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "platform/thread_exit.h"
#include "store/thread_connections.h"
#include "store/wal_checkpointer.h"

#include "store/database_internal.h"

namespace kavrel {

using namespace database_internal;

// ---------------------------------------------------------------- encodings

std::string to_index_path(const platform::Utf8Path& path) {
  fs::path absolute = path.is_absolute() ? fs::path(path) : fs::current_path() / path;
  fs::path result = absolute.root_path();
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    result /= part;
  }
  result.make_preferred();
  return path_text(result);
}

std::string file_suffix(const platform::Utf8Path& path) {
  const std::string name = path_text(path.filename());
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return ascii_lower(name.substr(dot));
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch());
  auto fraction = micros.count() % 1'000'000;
  auto seconds_since_epoch = micros.count() / 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds_since_epoch;
  }
  const std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[48];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text(buffer, n);
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction));
    text += buffer;
  }
  return text;
}

std::string current_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

std::string to_json_list_text(const json& list) {
  std::string out;
  append_json_text(out, list);
  return out;
}

void decode_list_columns(FileRecord& record) {
  if (!record.is_object()) return;
  for (const auto column : LIST_COLUMNS) {
    const auto it = record.find(std::string(column));
    if (it == record.end()) continue;
    json& value = *it;
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
      value = json::array();
      continue;
    }
    if (!value.is_string()) continue;  // a number stored by some writer is already a value
    json parsed = json::parse(value.get_ref<const std::string&>(), nullptr, false);
    if (!parsed.is_discarded()) {
      value = std::move(parsed);
    } else if (column != "client_or_org" && column != "location_hint") {
      value = json::array();
    }
  }
}

// ---------------------------------------------------------------- construction

FileDatabase::FileDatabase() : FileDatabase(load_config()) {}

FileDatabase::FileDatabase(const Config& config, ConnectionUse use) {
  const auto it = config.find("database_path");
  if (it == config.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw std::invalid_argument("Configuration has no database_path");
  db_path_ = path_from_text(it->get<std::string>());

  const fs::path dir = db_path_.parent_path();
  // Owner-only when we make it; a directory the user made (a shared one with
  // its setgid bit, say) keeps the bits the user gave it.
  if (!dir.empty() && fs::create_directories(dir)) secure_dir(dir);
  if (use == ConnectionUse::per_thread) {
    // The kept connections leave their checkpoints to a thread of their own:
    // a write never waits for the log to be copied and flushed.
    auto checkpointer = std::make_shared<WalCheckpointer>(db_path_, index_options());
    checkpointer_ = checkpointer;
    thread_connections_ = std::make_shared<ThreadConnections>(
        db_path_, index_options(),
        [checkpointer](sqlite::Connection& connection) { checkpointer->attach(connection); });
  }
  create_schema();
  restrict_file_modes();
}

// On Windows only the read-only attribute follows the mode: the folder's inherited ACL is what
// keeps other accounts out there.
void FileDatabase::restrict_file_modes() const {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = db_path_;
    file += suffix;
    std::error_code ec;
    if (fs::exists(file, ec)) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
}

thread_local FileDatabase::SharedConnection* FileDatabase::shared_ = nullptr;

FileDatabase::SharedConnection::SharedConnection(const FileDatabase& db, sqlite::Interrupter* interrupter)
    : db_(&db), outer_(shared_) {
  // Inside a guard of the same store the outer one's connection serves.
  if (db.thread_connections_ || (shared_ && shared_->db_ == &db)) return;
  try {
    connection_ = std::make_unique<sqlite::Connection>(db.db_path_, index_options());
  } catch (const sqlite::Error&) {
    return;  // nothing shared: each call opens its own and reports the failure as before
  }
  shared_ = this;
  if (interrupter) {
    interrupter_ = interrupter;
    interrupter_->attach(*connection_);
  }
}

FileDatabase::SharedConnection::~SharedConnection() {
  if (interrupter_) interrupter_->detach();
  if (connection_) shared_ = outer_;
}

sqlite::ScopedConnection FileDatabase::_get_connection(sqlite::TransactionMode mode) const {
  if (shared_ && shared_->db_ == this && !shared_->connection_->in_transaction())
    return sqlite::ScopedConnection(sqlite::Connection::borrow(*shared_->connection_), mode);
  if (thread_connections_) {
    sqlite::Connection& kept = thread_connections_->for_this_thread();
    // A caller already inside one of our transactions on this thread (a
    // nested call) gets a connection of its own, as every call used to.
    if (!kept.in_transaction()) return sqlite::ScopedConnection(sqlite::Connection::borrow(kept), mode);
  }
  return sqlite::ScopedConnection(db_path_, index_options(), mode);
}

// ---------------------------------------------------------------- hashing

std::string FileDatabase::_compute_file_hash(const platform::Utf8Path& file_path) {
  Md5Digest md5;
  if (!md5.ok()) {
    std::cout << "Error hashing file " << path_text(file_path) << ": MD5 is not available" << std::endl;
    return {};
  }
  errno = 0;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(platform::open_file(file_path, "rb"), &std::fclose);
  if (!file) {
    std::cout << "Error hashing file " << path_text(file_path) << ": " << std::strerror(errno) << std::endl;
    return {};
  }
  // Large reads go straight from the kernel into this buffer, bypassing the
  // stream's own; one per thread, as the scan hashes every file it meets.
  constexpr std::size_t kChunkSize = std::size_t{1} << 17;
  thread_local unsigned char* chunk = nullptr;
  if (!chunk) {
    auto buffer = std::make_unique<unsigned char[]>(kChunkSize);
    platform::at_thread_exit([](void* data) { delete[] static_cast<unsigned char*>(data); }, buffer.get());
    chunk = buffer.release();
  }
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, kChunkSize, file.get());
    if (n > 0) md5.update(chunk, n);
    if (n < kChunkSize) {
      if (std::ferror(file.get())) {
        std::cout << "Error hashing file " << path_text(file_path) << ": " << std::strerror(errno)
                  << std::endl;
        return {};
      }
      break;
    }
  }
  return md5.hex();
}

}  // namespace kavrel
