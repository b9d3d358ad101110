#include "extract/extraction_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstring>
#include <mutex>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "common/cancellation.h"
#include "common/program_dir.h"
#include "extract/confinement.h"
#include "extract/worker_channel.h"

extern char** environ;

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

std::string deadline_reason(std::chrono::seconds deadline) {
  return fmt::format("reading it took longer than {} s", deadline.count());
}

// Variables the worker's libraries read: the locale and time zone, where
// Tesseract's data lies, OpenMP's and libvips's thread settings, where the
// libraries are, sanitizer options of test builds.
bool worker_environment_allows(std::string_view name) {
  static constexpr std::string_view kNames[] = {"LANG", "LANGUAGE", "TZ", "TESSDATA_PREFIX",
                                                "LD_LIBRARY_PATH", "VIPS_CONCURRENCY", "ASAN_OPTIONS",
                                                "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  for (const auto known : kNames)
    if (name == known) return true;
  return name.starts_with("LC_") || name.starts_with("OMP_") || name.starts_with("GOMP_");
}

}  // namespace

struct ExtractionWorker::Reply {
  nlohmann::json value;
  std::vector<RgbImage> rasters;
  std::vector<std::string> pages;  // page frames, kept when the worker died after them
  std::string failure;
};

namespace {

template <class T>
T setting(const nlohmann::ordered_json& config, const char* key, T fallback) {
  if (!config.is_object() || !config.contains(key) || config[key].is_null()) return fallback;
  try {
    return config[key].get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace

ExtractionSettings extraction_settings(const nlohmann::ordered_json& config) {
  ExtractionSettings out;
  out.budgets.max_chars =
      static_cast<std::size_t>(std::max<long long>(0, setting<long long>(config, "text_truncate_chars", 5000)));
  out.budgets.max_content_chars =
      static_cast<std::size_t>(std::max<long long>(0, setting<long long>(config, "max_content_chars", 1000000)));
  out.budgets.max_ocr_pages =
      static_cast<std::size_t>(std::max<long long>(0, setting<long long>(config, "max_ocr_pages", 50)));
  out.worker.memory_mb = static_cast<std::uint64_t>(
      std::max<long long>(256, setting<long long>(config, "extract_memory_limit_mb", 2048)));
  out.worker.deadline =
      std::chrono::seconds(std::max<long long>(1, setting<long long>(config, "extract_deadline_seconds", 120)));
  return out;
}

ExtractionWorker::ExtractionWorker(std::filesystem::path executable, WorkerLimits limits,
                                   std::filesystem::path temp_directory)
    : executable_(std::move(executable)), limits_(limits), temp_directory_(std::move(temp_directory)) {}

ExtractionWorker::~ExtractionWorker() { stop(); }

std::filesystem::path ExtractionWorker::default_executable() {
  if (const char* set = std::getenv("KAVREL_EXTRACT_WORKER"); set && *set) return set;
  return program_dir() / "kavrel-extract";
}

// The worker dies with the service through PR_SET_PDEATHSIG, which the
// kernel ties to the thread that created the child, not to the process: a
// worker spawned by a short-lived thread would be killed when that thread
// ends. Every worker is therefore spawned by one thread that lives as long
// as the process (never destroyed, so no exit order can break it).
static void on_spawning_thread(const std::function<void()>& job) {
  struct Spawner {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<void()>> jobs;
  };
  static Spawner* spawner = [] {
    auto* created = new Spawner;
    std::thread([created] {
      for (;;) {
        std::unique_lock lock(created->mutex);
        created->wake.wait(lock, [created] { return !created->jobs.empty(); });
        auto next = std::move(created->jobs.front());
        created->jobs.pop_front();
        lock.unlock();
        next();
      }
    }).detach();
    return created;
  }();
  std::packaged_task<void()> task(job);
  auto done = task.get_future();
  {
    std::lock_guard lock(spawner->mutex);
    spawner->jobs.push_back(std::move(task));
  }
  spawner->wake.notify_one();
  done.get();  // rethrows what the job threw
}

void ExtractionWorker::start() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(fmt::format("cannot create the worker channel: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The worker's channel is its standard input; what a library prints on
  // standard output joins its log lines on standard error.
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // Descriptors the service's libraries opened without close-on-exec stay behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const std::string program = executable_.string();
  const std::string memory = std::to_string(limits_.memory_mb);
  const std::string deadline = std::to_string(limits_.deadline.count());
  // The worker logs at the service's level.
  const std::string level = std::to_string(static_cast<int>(spdlog::default_logger()->level()));
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--worker"),
                             const_cast<char*>(memory.c_str()),  const_cast<char*>(deadline.c_str()),
                             const_cast<char*>(level.c_str()),   nullptr};
  // The worker gets what its libraries read and nothing that leads
  // elsewhere (the agent, the session bus, the display, the home folder).
  // Temporary files of the readers (pictures taken out of documents) go to
  // the service's private directory.
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (worker_environment_allows(name)) environment.emplace_back(entry);
  }
  if (!temp_directory_.empty()) environment.push_back("TMPDIR=" + temp_directory_.string());
  if (!filesystem_confinement_available()) {
    static std::once_flag said;
    std::call_once(said, [] {
      spdlog::warn("This system has no Landlock: the extraction worker's file access is not confined "
                   "(its system calls still are)");
    });
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = 0;
  on_spawning_thread([&] { rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()); });
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    throw std::runtime_error(
        fmt::format("cannot start the extraction worker {}: {}", program, std::strerror(rc)));
  }
  channel_ = pair[0];
  pid_ = pid;
}

void ExtractionWorker::stop() {
  if (channel_ >= 0) ::close(channel_);
  channel_ = -1;
  const pid_t pid = pid_.exchange(-1);
  if (pid > 0) {
    // Closing the channel ends an idle worker; a busy one is killed.
    for (int i = 0; i < 20; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

std::string ExtractionWorker::reason(int status) const {
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryStatus)
    return fmt::format("reading it needed more than {} MB of memory", limits_.memory_mb);
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGXCPU)
      return fmt::format("reading it took more than {} s of processor time", limits_.deadline.count());
    if (signal == SIGKILL) return "the reader was killed (out of memory?)";
    return fmt::format("the reader crashed ({})", strsignal(signal));
  }
  return fmt::format("the reader stopped unexpectedly (status {})",
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

ExtractionWorker::Reply ExtractionWorker::call(const std::string& request, int document_fd,
                                               std::size_t max_reply, std::size_t max_rasters,
                                               bool accept_pages) {
  Reply reply;
  cancelled_ = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (pid_ <= 0) start();
    if (write_frame(channel_, FrameType::kRequest, request, document_fd)) break;
    // A worker that died between requests: start a fresh one once.
    stop();
    if (attempt == 1) throw std::runtime_error("the extraction worker cannot be reached");
  }
  const auto deadline = Clock::now() + limits_.deadline;
  std::string payload;
  ReadStatus status;
  std::size_t page_bytes = 0;
  for (;;) {
    FrameType type = FrameType::kReply;
    status = read_frame(channel_, FrameType::kReply, max_reply, payload, deadline, &cancelled_, nullptr,
                        accept_pages ? std::optional(FrameType::kPage) : std::nullopt, &type);
    if (status != ReadStatus::kOk || type == FrameType::kReply) break;
    page_bytes += payload.size();
    if (page_bytes / 2 > max_reply) {
      status = ReadStatus::kRefused;
      break;
    }
    reply.pages.push_back(std::move(payload));
  }
  if (status == ReadStatus::kOk) {
    try {
      reply.value = nlohmann::json::parse(payload);
      if (!reply.value.is_object()) throw std::runtime_error("not an object");
    } catch (const std::exception& e) {
      reply.failure = fmt::format("the worker's answer was unreadable: {}", e.what());
      reply.pages.clear();
      stop();
      return reply;
    }
    const auto pictures = reply.value.value("pictures", nlohmann::json(0));
    if (!pictures.is_number_integer() || pictures.get<std::int64_t>() < 0 ||
        pictures.get<std::uint64_t>() > max_rasters) {
      reply.failure = "the worker's answer was refused: it announced more pictures than were asked for";
      reply.pages.clear();
      stop();
      return reply;
    }
    // The first raster is the model's picture, the second the retry's.
    static constexpr int kSides[] = {VISION_SIDE, VISION_RETRY_SIDE};
    for (std::size_t i = 0; i < pictures.get<std::size_t>() && status == ReadStatus::kOk; ++i) {
      std::string frame;
      status = read_frame(channel_, FrameType::kRaster, kMaxRasterFrame, frame, deadline, &cancelled_);
      if (status != ReadStatus::kOk) break;
      auto raster = square_raster(frame, kSides[i]);
      if (!raster) {
        reply.value = nullptr;
        reply.rasters.clear();
        reply.failure = fmt::format("the worker's answer was refused: a picture that is not {0} x {0} pixels",
                                    kSides[i]);
        stop();
        return reply;
      }
      reply.rasters.push_back(std::move(*raster));
    }
    if (status == ReadStatus::kOk) return reply;
    reply.value = nullptr;
    reply.rasters.clear();
  }
  const pid_t pid = pid_.exchange(-1);
  ::close(channel_);
  channel_ = -1;
  int exit_status = 0;
  if (status == ReadStatus::kRefused) {
    // Larger than anything the budgets produce, or not the frame expected:
    // not read, and the worker that sent it does not serve again.
    kill(pid, SIGKILL);
    waitpid(pid, &exit_status, 0);
    reply.pages.clear();
    reply.failure = "the worker's answer was refused: larger than its budget allows, or malformed";
  } else if (status == ReadStatus::kTimedOut) {
    kill(pid, SIGKILL);
    waitpid(pid, &exit_status, 0);
    // A cancelled request says nothing about the file.
    if (cancelled_ || cancellation_requested()) throw std::runtime_error("extraction was cancelled");
    reply.failure = deadline_reason(limits_.deadline);
  } else {
    waitpid(pid, &exit_status, 0);
    reply.failure = reason(exit_status);
  }
  return reply;
}

namespace {

std::size_t reply_budget(std::size_t chars) {
  // A code point takes at most 6 bytes in the reply (a control character as
  // \u00XX); the rest is the reply's few keys.
  constexpr std::size_t kOverhead = 64u << 10;
  constexpr std::size_t kMax = UINT32_MAX;
  return chars > (kMax - kOverhead) / 6 ? kMax : chars * 6 + kOverhead;
}

// A page frame's or a reply's "progress"; false when it is not one.
bool read_progress(const nlohmann::json& value, PageProgress& pages) {
  if (!value.is_object()) return false;
  for (const char* key : {"count", "read", "ocr_cap", "past_ocr_cap"})
    if (!value.contains(key) || !value[key].is_number_unsigned()) return false;
  pages.count = value["count"].get<std::size_t>();
  pages.read = value["read"].get<std::size_t>();
  pages.ocr_cap = value["ocr_cap"].get<std::size_t>();
  pages.past_ocr_cap = value["past_ocr_cap"].get<std::size_t>();
  return pages.read <= pages.count;
}

// The pages a worker sent before it died or was killed, as the extraction
// of the file; false when there is none, or a frame is not one of ours
// (then the file's failure stands).
bool keep_pages(const std::vector<std::string>& frames, Extraction& out) {
  Extraction kept;
  for (const auto& frame : frames) {
    nlohmann::json page;
    try {
      page = nlohmann::json::parse(frame);
    } catch (const std::exception&) {
      return false;
    }
    PageProgress progress;
    if (!page.is_object() || !read_progress(page.value("progress", nlohmann::json()), progress) ||
        !page.value("text", nlohmann::json()).is_string() || !page.value("content", nlohmann::json()).is_string() ||
        progress.read <= kept.pages.read)
      return false;
    kept.pages = progress;
    kept.text += page["text"].get<std::string>();
    kept.content += page["content"].get<std::string>();
  }
  if (kept.pages.read == 0) return false;
  out.text = std::move(kept.text);
  out.content = std::move(kept.content);
  out.pages = kept.pages;
  return true;
}

}  // namespace

Extraction ExtractionWorker::extract(const DocumentFile& document, const ExtractionLimits& limits) {
  Extraction out;
  if (!document.ok()) {
    spdlog::error("Cannot access file {}: {}", document.name().string(), document.error());
    return out;
  }
  std::lock_guard lock(mutex_);
  const Reply reply = call(frame_json({{"kind", "text"},
                                 {"name", document.name().filename().string()},
                                 {"max_chars", limits.max_chars},
                                 {"max_content_chars", limits.max_content_chars},
                                 {"max_ocr_pages", limits.max_ocr_pages}}),
                           document.fd(), reply_budget(limits.max_chars + limits.max_content_chars), 0, true);
  if (!reply.failure.empty()) {
    // Pages read before the deadline or a crash are the file's text, as far
    // as the reading got; nothing read, and the file is a failure.
    if (keep_pages(reply.pages, out))
      out.ended_early = reply.failure;
    else
      out.failure = reply.failure;
    return out;
  }
  if (reply.value.contains("error")) {
    spdlog::error("Failed to extract text from {}: {}", document.name().string(), reply.value["error"].dump());
    return out;
  }
  const auto& text = reply.value.value("text", nlohmann::json(""));
  const auto& content = reply.value.value("content", nlohmann::json(""));
  if (!text.is_string() || !content.is_string()) {
    out.failure = "the worker's answer was unreadable: texts that are not strings";
    return out;
  }
  if (reply.value.contains("progress") && !read_progress(reply.value["progress"], out.pages)) {
    out.failure = "the worker's answer was unreadable: a page count that is not one";
    return out;
  }
  // The worker stopped reading at the deadline itself: as if it had been
  // killed there, with every page it read.
  if (reply.value.value("out_of_time", nlohmann::json(false)) == true) {
    if (out.pages.read == 0) {
      out.failure = deadline_reason(limits_.deadline);
      out.pages = {};
      return out;
    }
    out.ended_early = deadline_reason(limits_.deadline);
  }
  out.text = text.get<std::string>();
  out.content = content.get<std::string>();
  return out;
}

std::string reading_note(const Extraction& extraction) {
  const PageProgress& pages = extraction.pages;
  std::string note;
  if (!extraction.ended_early.empty())
    note = fmt::format("read {} of {} pages: {}", pages.read, pages.count, extraction.ended_early);
  if (pages.past_ocr_cap > 0)
    note += fmt::format("{}{} page(s) without selectable text past the OCR cap of {} not read",
                        note.empty() ? "" : "; ", pages.past_ocr_cap, pages.ocr_cap);
  return note;
}

WorkerPicture ExtractionWorker::picture(const DocumentFile& document, std::size_t max_ocr_chars) {
  WorkerPicture out;
  if (!document.ok()) {
    out.failure = document.error();
    return out;
  }
  std::lock_guard lock(mutex_);
  try {
    const Reply reply = call(frame_json({{"kind", "picture"},
                                   {"name", document.name().filename().string()},
                                   {"max_chars", max_ocr_chars}}),
                             document.fd(), reply_budget(max_ocr_chars), 2);
    out.failure = reply.failure;
    if (!reply.failure.empty()) return out;
    if (reply.value.contains("error")) {
      out.failure = reply.value["error"].is_string() ? reply.value["error"].get<std::string>() : "worker error";
      return out;
    }
    const auto ocr = reply.value.value("ocr", nlohmann::json(""));
    const auto error = reply.value.value("picture_error", nlohmann::json(""));
    if (!ocr.is_string() || !error.is_string()) {
      out.failure = "the worker's answer was unreadable";
      return out;
    }
    out.found = reply.value.contains("ocr") || !reply.rasters.empty() || !error.get<std::string>().empty();
    out.ocr_text = ocr.get<std::string>();
    out.vision.error = error.get<std::string>();
    if (reply.rasters.size() == 2) {
      out.vision.raster = reply.rasters[0];
      out.vision.retry_raster = reply.rasters[1];
    } else if (out.found && out.vision.error.empty()) {
      out.vision.error = "the worker made no picture";
    }
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  return out;
}

void ExtractionWorker::cancel() { cancelled_ = true; }

std::filesystem::path private_temp_directory() {
  std::filesystem::path base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    base = std::filesystem::path(runtime) / "kavrel";
  else
    base = std::filesystem::temp_directory_path() / fmt::format("kavrel-{}", getuid());
  for (const auto& dir : {base, base / "tmp"}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    struct stat st {};
    // Someone else's directory, or a link planted in a shared /tmp, is not ours.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
      throw std::runtime_error(fmt::format("{} is not a private directory of this user", dir.string()));
    ::chmod(dir.c_str(), 0700);
  }
  // One folder per running service; what a killed one left goes now.
  const auto tmp = base / "tmp";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(name));
    } catch (const std::exception&) {
    }
    if (pid > 0 && (pid == getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
  const auto own = tmp / std::to_string(getpid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(fmt::format("cannot create {}: {}", own.string(), std::strerror(errno)));
  return own;
}

}  // namespace kavrel
