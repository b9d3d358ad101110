/*
 * Gets the required model files onto disk and points the configuration at them.
 * ensure_models_present resolves the registry entries against the config, fetches the unusable
 * ones through _download_file, compares digests, then saves corrected paths and reports what is
 * usable. A transfer runs inside an Attempt, whose curl callbacks open the partial file late,
 * write the body to it and move the progress bar. A completed partial file is renamed to its
 * destination, where its digest is then computed. Transfers without a progress callback share
 * g_interrupted as their stop signal.
 */
#include "models/download_models.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/digest.h"
#include "platform/interrupt_flag.h"
#include "platform/text_paths.h"

namespace kavrel {

namespace fs = std::filesystem;

ModelHub default_model_hub() { return {"https://huggingface.co", "unsloth", "bartowski"}; }

// The config keys here must match the ones that _all_ok and ensure_models_present look up by
// literal name. A change of file or publisher also needs a new digest, or fetch_and_verify deletes
// what it has just downloaded.
std::vector<ModelEntry> model_registry(const ModelHub& hub) {
  auto address = [&](const std::string& owner, const char* repository, const char* file) {
    return fmt::format("{}/{}/{}/resolve/main/{}", hub.host, owner, repository, file);
  };
  return {
      {"Phi-4-mini (text LLM)", "model_path", "Phi-4-mini-instruct-Q4_K_M.gguf",
       address(hub.text_owner, "Phi-4-mini-instruct-GGUF", "Phi-4-mini-instruct-Q4_K_M.gguf"), 2491874272ULL,
       "88c00229914083cd112853aab84ed51b87bdf6b9ce42f532d8c85c7c63b1730a", true},
      // Stored under another name than the one it is published as.
      {"MiniCPM-V 2.6 (vision LLM, Q4_K_M)", "vision_model_path", "ggml-model-Q4_K_M.gguf",
       address(hub.vision_owner, "MiniCPM-V-2_6-GGUF", "MiniCPM-V-2_6-Q4_K_M.gguf"), 4681089792ULL,
       "f0f3af06f4204a4587bf203d2afcd49333242a593d36b9eccf07b0351c77c504", true},
      {"MiniCPM-V 2.6 (vision projector)", "vision_projector_path", "mmproj-model-f16.gguf",
       address(hub.vision_owner, "MiniCPM-V-2_6-GGUF", "mmproj-model-f16.gguf"), 1044425152ULL,
       "99c55b4f5fb463098d936e17039387b54ba52f06849248f4d38e69da8fd1d307", true},
  };
}

fs::path default_models_dir() { return get_user_data_dir() / "models"; }

fs::path _default_path(const ModelEntry& entry) { return default_models_dir() / entry.default_file_name; }

// A missing file, a directory and a file below the minimum size all count as unusable. Only
// metadata is read, so the check is cheap enough to repeat; contents are examined only by
// _sha256sum after a download.
bool _file_ok(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  // On failure file_size returns the largest uintmax_t, which would pass the size test, so ec has
  // to be tested as well.
  return !ec && size >= MIN_MODEL_SIZE_BYTES;
}

std::string _sha256sum(const fs::path& path) {
  constexpr std::size_t CHUNK = 4194304;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + platform::path_to_utf8(path));
  platform::Digest digest(platform::DigestAlgorithm::sha256);
  if (!digest.ok()) throw std::runtime_error("SHA-256 unavailable");
  std::vector<char> buffer(CHUNK);
  // The final read normally comes up short and sets the end-of-file and fail bits, which ends the
  // loop. Its bytes still belong to the digest, so gcount() decides how much is hashed, not the
  // buffer size.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // bad() tells a real I/O error from the ordinary short read at the end of the file, which sets
    // only the other two bits.
    if (in.bad())
      throw std::system_error(errno, std::generic_category(), "cannot read " + platform::path_to_utf8(path));
    if (in.gcount() > 0) digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return platform::hex_lower(digest.finish());
}

namespace {

// Inner blanks stay: "  a b \n" has its first kept character at 2 and its last at 4, so three
// characters are returned, "a b".
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// A missing key, a value that is not a string and a blank string all give an empty result, so
// callers need one test for "not configured".
std::string configured_path(const Config& config, const std::string& key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return {};
  return trimmed(it->get<std::string>());
}

// ------------------------------------------------------------ progress bar --

std::string scaled_bytes(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Stops at TiB, the last entry of the table, however large the number. 512 gives "512B", 1536
  // gives "1.5KiB" and 2491874272 is divided three times to give "2.3GiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f}B", bytes) : fmt::format("{:.1f}{}", bytes, units[unit]);
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "é" is C3 A9; A9 is
// skipped, so it counts as one column. A double-width character also counts as one.
std::size_t columns_of(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::string first_columns(const std::string& utf8, std::size_t columns) {
  std::size_t seen = 0, i = 0;
  for (; i < utf8.size(); ++i) {
    // Stops at the start byte of the first character too many, so a multi-byte character is never
    // split. For "aéb" and 2 columns the loop ends at index 3 and keeps "aé".
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && seen++ == columns) break;
  }
  return utf8.substr(0, i);
}

// One line redrawn in place; never wider than 79 columns so that an
// 80-column console does not wrap it.
class ProgressBar {
 public:
  // `start` is what an earlier run left on disk. It counts towards the percentage but not towards
  // the rate.
  ProgressBar(std::string label, std::uint64_t start, std::uint64_t total)
      : label_(std::move(label)), start_(start), done_(start), total_(total), began_(Clock::now()) {
    draw();
  }
  void advance(std::uint64_t n) {
    done_ += n;
    const auto now = Clock::now();
    // At most about ten redraws a second; otherwise each small block from curl would cause a
    // console flush.
    if (now - last_draw_ >= std::chrono::milliseconds(100)) draw();
  }
  void finish() {
    // Repeated calls do nothing, so only one newline ends the bar. The forced draw shows the final
    // count, which advance() may have held back.
    if (finished_) return;
    finished_ = true;
    draw();
    std::cout << '\n' << std::flush;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t WIDTH = 79;

  void draw() {
    last_draw_ = Clock::now();
    const double seconds = std::chrono::duration<double>(last_draw_ - began_).count();
    // The first draw can come with no time elapsed, and the test avoids a division by zero.
    const double rate = seconds > 0 ? static_cast<double>(done_ - start_) / seconds : 0;
    std::string tail =
        total_ > 0 ? fmt::format(" {}/{} {}/s", scaled_bytes(static_cast<double>(done_)),
                                 scaled_bytes(static_cast<double>(total_)), scaled_bytes(rate))
                   : fmt::format(" {} {}/s", scaled_bytes(static_cast<double>(done_)), scaled_bytes(rate));
    std::string label = first_columns(label_, 24) + ": ";
    std::string line;
    if (total_ > 0) {
      // The cap keeps `filled` within `bar_width`; the subtraction below is unsigned and would
      // wrap to a huge string length.
      const double fraction = std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
      const std::string percent = fmt::format("{:3.0f}%|", std::floor(fraction * 100));
      // The bar takes the columns the text leaves free. With label "model.gguf: " (12), " 50%|"
      // (5), the closing "|" (1) and tail " 1.0GiB/2.0GiB 10.0MiB/s" (24), 42 columns are fixed
      // and 37 remain, of which 18 are filled at one half.
      const std::size_t fixed = columns_of(label) + percent.size() + 1 + tail.size();
      const std::size_t bar_width = fixed < WIDTH ? WIDTH - fixed : 0;
      const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(bar_width));
      line = label + percent + std::string(filled, '#') + std::string(bar_width - filled, ' ') + "|" + tail;
    } else {
      line = label + tail;
    }
    // Long texts can exceed the width even with an empty bar, and a line without a total has no
    // bar to shrink, so the cut is applied to both forms.
    line = first_columns(line, WIDTH);
    std::cout << '\r' << line << std::flush;
  }

  std::string label_;
  std::uint64_t start_;
  std::uint64_t done_;
  std::uint64_t total_;
  Clock::time_point began_;
  Clock::time_point last_draw_{};
  bool finished_ = false;
};

// ------------------------------------------------------------------ Ctrl+C --

// While a transfer runs without a caller's progress callback, Ctrl+C sets this
// instead of ending the program, so that the partial file is closed properly and kept.
std::atomic<bool> g_interrupted{false};

// ---------------------------------------------------------------- transfer --

constexpr long NETWORK_TIMEOUT_SECONDS = 30;
constexpr long DOWNLOAD_CHUNK = 8192;

// curl's global set-up must run once before handles are used, and call_once also covers callers on
// different threads.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The partial file, written as the body arrives.
class PartialFile {
 public:
  PartialFile() = default;
  // Closes without reporting errors, which suits a transfer that is already failing. A successful
  // one must call close() itself to learn whether the last bytes were written.
  ~PartialFile() { reset(); }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  void open(const fs::path& path, bool append) {
    // A file still open from an earlier call is closed first, so its handle does not leak.
    reset();
    errno = 0;
    file_ = platform::open_file(path, append ? "ab" : "wb");
    if (!file_)
      throw std::system_error(errno, std::generic_category(), "cannot open " + platform::path_to_utf8(path));
  }
  void write_all(const char* data, std::size_t n) {
    // errno is cleared so that a failure which does not set it is not reported with a stale code.
    errno = 0;
    if (std::fwrite(data, 1, n, file_) != n) throw std::system_error(errno, std::generic_category(), "write failed");
  }
  // Buffered bytes reach the file here, so a full disk shows as a failed close.
  void close() {
    if (!file_) return;
    errno = 0;
    const int rc = std::fclose(file_);
    // The handle is invalid after fclose even when that fails, so it is cleared before the throw;
    // otherwise the destructor would close it twice.
    file_ = nullptr;
    if (rc != 0) throw std::system_error(errno, std::generic_category(), "close failed");
  }
  bool is_open() const { return file_ != nullptr; }

 private:
  void reset() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  std::FILE* file_ = nullptr;
};

// range_not_satisfiable is kept apart from network_error because _download_file can answer it by
// starting again from zero.
enum class Outcome { complete, range_not_satisfiable, network_error, interrupted };

// One GET of the address into the partial file, starting at `resume`.
class Attempt {
 public:
  // `progress` is only borrowed and must outlive run(). An Attempt serves one transfer, since its
  // counters, bar and errors are not reset; _download_file builds a second one for a restart.
  Attempt(std::string address, fs::path part, std::string label, std::uint64_t resume,
          const DownloadProgress* progress = nullptr, bool draw_bar = true)
      : address_(std::move(address)),
        part_(std::move(part)),
        label_(std::move(label)),
        resume_(resume),
        progress_(progress),
        draw_bar_(draw_bar) {}

  // Performs the transfer on the calling thread; the callbacks run inside curl_easy_perform. Local
  // failures leave as exceptions, everything else as an Outcome, with error() and reason() filled
  // only for network_error.
  Outcome run() {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    curl_ = curl.get();
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string range = fmt::format("{}-", resume_);
    curl_easy_setopt(curl_, CURLOPT_URL, address_.c_str());
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects get the same restriction as the first address, so a reply cannot lead curl to
    // another scheme such as file.
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, NETWORK_TIMEOUT_SECONDS);
    // No single read may stall longer than the time-out.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above, curl gives up when the speed stays below 1 byte per second
    // for 30 seconds. A slow but moving transfer has no overall deadline.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, NETWORK_TIMEOUT_SECONDS);
    // Replies of 400 and above end as an error without their body reaching on_body, so an error
    // page is not appended to the partial file.
    curl_easy_setopt(curl_, CURLOPT_FAILONERROR, 1L);
    // Keeps curl from using signals for its time-outs, which matters when the transfer runs on a
    // background thread.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, DOWNLOAD_CHUNK);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "kavrel-model-setup");
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Attempt::on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    // curl does not call the progress function unless this is switched off, and cancelling depends
    // on that function.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Attempt::on_progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
    // A partial file of 1000 bytes asks for "1000-", everything from byte 1000 on. A fresh start
    // sends no range and expects a plain 200.
    if (resume_ > 0) curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());

    const CURLcode rc = curl_easy_perform(curl_);
    // Tested before curl's own code, which would show only a write error. Rethrowing gives the
    // caller the original exception with its system error code.
    if (local_error_) {
      file_.close();
      std::rethrow_exception(local_error_);
    }
    if (bar_) bar_->finish();
    if (rc == CURLE_ABORTED_BY_CALLBACK || (!progress_ && g_interrupted.load())) return Outcome::interrupted;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_HTTP_RETURNED_ERROR && status == 416) return Outcome::range_not_satisfiable;
    if (rc != CURLE_OK) {
      // The buffer holds the more specific text but can stay empty, in which case curl's generic
      // text for the code is used.
      error_ = error_text[0] ? error_text : curl_easy_strerror(rc);
      reason_ = describe_download_error(static_cast<int>(rc), error_);
      return Outcome::network_error;
    }
    // Without a file here, the rename in _download_file would have nothing to move.
    if (!file_.is_open()) open_partial();  // an empty body still makes the file
    file_.close();
    return Outcome::complete;
  }

  const std::string& error() const { return error_; }
  const std::string& reason() const { return reason_; }

 private:
  // Runs at the first body block, because only then are status and length known. A connection that
  // fails earlier therefore never truncates the partial file.
  void open_partial() {
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // A server that ignores the range sends the whole file with 200: start
    // over instead of appending it to what is already there.
    if (resume_ > 0 && status != 206) resume_ = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    file_.open(part_, resume_ > 0);
    done_ = resume_;
    // With a range the length covers only the rest: 4000 announced plus 1000 on disk give 5000.
    // After a 200, resume_ is already 0 and the length is the whole file. An unknown length gives
    // 0.
    total_ = length > 0 ? static_cast<std::uint64_t>(length) + resume_ : 0;
    if (draw_bar_) bar_.emplace(label_, resume_, total_);
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Attempt*>(self_ptr);
    const size_t n = size * count;
    // An exception must not pass through curl's C code, so it is stored here and rethrown by
    // run().
    try {
      if (!self->file_.is_open()) self->open_partial();
      if (n > 0) {
        self->file_.write_all(data, n);
        self->done_ += n;
        if (self->bar_) self->bar_->advance(n);
      }
      return n;
    } catch (...) {
      self->local_error_ = std::current_exception();
      return 0;  // makes curl stop with a write error
    }
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Attempt*>(self_ptr);
    // curl's own counters are ignored because they leave out the resumed bytes. Until the first
    // body block arrives the caller sees 0 and 0.
    if (self->progress_) return (*self->progress_)(self->done_, self->total_) ? 0 : 1;
    return g_interrupted.load() ? 1 : 0;
  }

  std::string address_;
  fs::path part_;
  std::string label_;
  std::uint64_t resume_;
  const DownloadProgress* progress_;
  bool draw_bar_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  CURL* curl_ = nullptr;
  PartialFile file_;
  std::optional<ProgressBar> bar_;
  std::exception_ptr local_error_;
  std::string error_;
  std::string reason_;
};

fs::path partial_path(const fs::path& destination) {
  fs::path part = destination;
  // Appends to the full name instead of replacing the extension: "a.gguf" becomes "a.gguf.part".
  part += ".part";
  return part;
}

}  // namespace

bool _download_file(const std::string& address, const fs::path& destination, const std::string& label) {
  return _download_file(address, destination, label, nullptr, true, nullptr);
}

bool _download_file(const std::string& address, const fs::path& destination, const std::string& label,
                    const DownloadProgress& progress, bool draw_bar, std::string* error_out) {
  init_curl_once();
  if (destination.has_parent_path()) {
    // The models directory holds nothing others need to read.
    if (fs::create_directories(destination.parent_path())) secure_dir(destination.parent_path());
  }
  // The size of the partial file is the resume point. A missing file or a failed size query gives
  // 0, which means a fresh download.
  const fs::path part = partial_path(destination);
  std::error_code ec;
  std::uint64_t resume = fs::is_regular_file(part, ec) ? fs::file_size(part, ec) : 0;
  if (ec) resume = 0;

  // An empty std::function counts as no callback; this choice also decides who handles Ctrl+C and
  // who prints the interruption message.
  const DownloadProgress* reporter = progress ? &progress : nullptr;
  std::optional<platform::InterruptFlag> interrupt_guard;
  if (!reporter) interrupt_guard.emplace(g_interrupted);
  Attempt attempt(address, part, label, resume, reporter, draw_bar);
  Outcome outcome = attempt.run();
  std::string error = attempt.error();
  std::string reason = attempt.reason();
  // The server has nothing from that offset on, for instance because the partial file is already
  // as long as the published one. The second attempt starts at 0 and overwrites it.
  if (outcome == Outcome::range_not_satisfiable && resume > 0) {
    Attempt restart(address, part, label, 0, reporter, draw_bar);
    outcome = restart.run();
    error = restart.error();
    reason = restart.reason();
  } else if (outcome == Outcome::range_not_satisfiable) {
    outcome = Outcome::network_error;
    error = reason = "The requested URL returned error: 416";
  }
  // Also written after success, where the reason is an empty string.
  if (error_out) *error_out = outcome == Outcome::interrupted ? "interrupted" : reason;

  switch (outcome) {
    case Outcome::complete:
      // The destination name gets the new content only now, after the file was closed without
      // error. A failed rename throws.
      fs::rename(part, destination);
      return true;
    case Outcome::interrupted:
      if (reporter) return false;
      std::cout << "\n  Download interrupted. Partial file kept at " << platform::path_to_utf8(part)
                << "\n  Re-run to resume." << std::endl;
      return false;
    default:
      if (draw_bar) std::cout << "\n  Download failed: " << error << std::endl;
      return false;
  }
}

std::string describe_download_error(int curl_code, const std::string& curl_text) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // Stalls caught by the low-speed limit arrive under this code too, so they are also shown as
    // "no network".
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "no network";
    default:
      return curl_text;
  }
}

bool _all_ok(const Config& config) {
  for (const char* key : {"model_path", "vision_model_path", "vision_projector_path"}) {
    const std::string path = configured_path(config, key);
    if (path.empty() || !_file_ok(path)) return false;
  }
  return true;
}

namespace {

// `entry` points into the registry passed to _resolve_entries, so that vector must outlive these
// items.
struct ResolvedEntry {
  const ModelEntry* entry;
  fs::path destination;  // always the default path
  bool needs_download;
  bool config_to_correct;
};

// Resolves links and relative parts before comparing, so two spellings of one location match. An
// error reported through either code counts as different.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const fs::path ca = fs::weakly_canonical(fs::absolute(a), ec1);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b), ec2);
  return !ec1 && !ec2 && ca == cb;
}

std::vector<ResolvedEntry> _resolve_entries(const Config& config, const std::vector<ModelEntry>& registry) {
  std::vector<ResolvedEntry> resolved;
  for (const auto& entry : registry) {
    const fs::path destination = _default_path(entry);
    const std::string configured = configured_path(config, entry.config_key);
    const bool configured_ok = !configured.empty() && _file_ok(configured);
    // A usable file at either place avoids a download. If only the default one is usable, the
    // config is corrected without fetching; a usable custom path is marked for correction too, but
    // ensure_models_present applies that only when the default file also exists.
    resolved.push_back({&entry, destination, !configured_ok && !_file_ok(destination),
                        !configured_ok || !same_file(configured, destination)});
  }
  return resolved;
}

// Decimal gigabytes, unlike the binary units of the bar: the three registry sizes add up to
// 8217389216 bytes, shown as "8.2".
std::string size_gb(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e9); }

// Downloads one entry and checks its digest; prints the per-file lines.
bool fetch_and_verify(const ResolvedEntry& item) {
  const ModelEntry& entry = *item.entry;
  const std::string file_name = platform::path_to_utf8(item.destination.filename());
  std::cout << "  Downloading " << entry.display_name << "...\n"
            << "  \u2192 " << platform::path_to_utf8(item.destination) << std::endl;
  if (!_download_file(entry.address, item.destination, file_name)) return false;

  const std::string digest = _sha256sum(item.destination);
  // The computed digest is lower case, so the expected one is lowered to let a registry with
  // upper-case digits match.
  std::string expected = entry.sha256;
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (digest != expected) {
    std::cout << fmt::format(
                     "  \u2717 Checksum mismatch for {} (got {}\u2026, expected {}\u2026) \u2014 deleting "
                     "corrupt file.",
                     file_name, digest.substr(0, 12), expected.substr(0, 12))
              << "\n"
              << std::endl;
    // Left in place, the file would pass _file_ok by its size and be taken as usable on the next
    // start.
    fs::remove(item.destination);
    return false;
  }
  const double mib = static_cast<double>(fs::file_size(item.destination)) / 1048576.0;
  std::cout << fmt::format("  \u2713 {} ({:.0f} MB, checksum verified)", file_name, mib) << "\n" << std::endl;
  return true;
}

}  // namespace

// Works in a fixed order: resolve, download, correct the config, then judge usability from the
// corrected paths. One failed file does not stop the others. The pointers in `to_download` rely on
// `entries` staying unchanged.
std::pair<bool, bool> ensure_models_present(Config& config, bool force,
                                            const std::vector<ModelEntry>& registry) {
  if (!force && _all_ok(config)) return {true, true};

  const auto entries = _resolve_entries(config, registry);
  std::vector<const ResolvedEntry*> to_download;
  std::uint64_t total_bytes = 0;
  for (const auto& item : entries) {
    if (force || item.needs_download) {
      to_download.push_back(&item);
      total_bytes += item.entry->expected_bytes;
    }
  }

  std::set<std::string> failed;
  if (!to_download.empty()) {
    std::cout << "\n=== Kavrel \u2014 Model Setup ===\n"
              << "Downloading " << to_download.size() << " model file(s) (~" << size_gb(total_bytes)
              << " GB total).\n"
              << std::endl;
  }
  for (const ResolvedEntry* item : to_download) {
    if (!fetch_and_verify(*item)) {
      std::cout << "  \u2717 Failed to download " << platform::path_to_utf8(item->destination.filename()) << "\n"
                << std::endl;
      // Remembered by key so that a failed forced download is reported as unusable even if an
      // older file is still there.
      failed.insert(item->entry->config_key);
    }
  }

  bool changed = false;
  for (const auto& item : entries) {
    // The file is tested again because it may have arrived only just now; after a failed download
    // the old setting stays.
    if (item.config_to_correct && _file_ok(item.destination)) {
      config[item.entry->config_key] = platform::path_to_utf8(fs::absolute(item.destination));
      changed = true;
    }
  }
  if (changed) {
    // A failed save is only printed. The config in memory is already corrected, so this run can
    // use the new paths.
    try {
      save_config(config);
      std::cout << "  \u2713 Config updated with correct model paths.\n" << std::endl;
    } catch (const std::exception& e) {
      std::cout << "  \u26a0 Could not save updated config: " << e.what() << "\n" << std::endl;
    }
  }

  auto usable = [&](const char* key) { return !failed.count(key) && _file_ok(configured_path(config, key)); };
  const bool text_ok = usable("model_path");
  // The vision model needs its projector, so losing either one means text-only mode.
  const bool vision_ok = usable("vision_model_path") && usable("vision_projector_path");

  if (text_ok && vision_ok) {
    std::cout << "All models ready.\n" << std::endl;
  } else if (text_ok) {
    std::cout << "\u26a0  Vision model unavailable. Kavrel will run in text-only mode.\n" << std::endl;
  } else {
    std::cout << "\u2717  Required text model download failed.\n"
              << "   Check your internet connection and re-run to resume.\n"
              << std::endl;
  }
  return {text_ok, vision_ok};
}

}  // namespace kavrel
