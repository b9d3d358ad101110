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
#include "extract/document_images.h"
#include "extract/image_io.h"
#include "extract/ocr.h"
#include "extract/text_codec.h"

extern char** environ;

namespace kavrel {
namespace {

// Exit status of a worker whose allocation failed under its memory limit.
constexpr int kOutOfMemoryStatus = 86;
// A request is a few short fields; anything longer is no request of ours.
constexpr std::size_t kMaxRequestFrame = 64u << 10;
// The vision model's pictures are small squares; a JPEG of one is never near this.
constexpr std::size_t kMaxJpegFrame = static_cast<std::size_t>(VISION_SIDE) * VISION_SIDE * 3 + (64u << 10);

using Clock = std::chrono::steady_clock;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct FrameHeader {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
};

// A frame: its type, its length, then its bytes. With a descriptor, that
// descriptor travels with the header's bytes (SCM_RIGHTS).
bool write_frame(int fd, FrameType type, std::string_view payload, int passed_fd = -1) {
  if (payload.size() > UINT32_MAX) return false;
  const FrameHeader header{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(payload.size())};
  if (passed_fd < 0)
    return write_all(fd, std::string_view(reinterpret_cast<const char*>(&header), sizeof header)) &&
           write_all(fd, payload);
  iovec io{const_cast<FrameHeader*>(&header), sizeof header};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &passed_fd, sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent <= 0) return false;
  // The descriptor went with the first byte; the rest of the header follows plainly.
  const std::string_view rest(reinterpret_cast<const char*>(&header) + sent, sizeof header - static_cast<std::size_t>(sent));
  return write_all(fd, rest) && write_all(fd, payload);
}

enum class ReadStatus { kOk, kClosed, kTimedOut, kRefused };

// Reads exactly n bytes, waiting until deadline (none: forever). With
// received, descriptors that arrive with the bytes are kept there (the
// last one; any other is closed at once).
ReadStatus read_exact(int fd, char* out, std::size_t n, std::optional<Clock::time_point> deadline,
                      const std::atomic<bool>* cancelled = nullptr, int* received = nullptr) {
  while (n > 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ReadStatus::kTimedOut;
      wait_ms = static_cast<int>(std::min<long long>(left, 200));
    } else {
      wait_ms = 200;  // so that a cancellation is seen
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReadStatus::kClosed;
    if (ready == 0) {
      if ((cancelled && *cancelled) || cancellation_requested()) return ReadStatus::kTimedOut;
      continue;
    }
    iovec io{out, n};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReadStatus::kClosed;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg; cmsg = CMSG_NXTHDR(&message, cmsg)) {
      if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
        if (received && *received < 0)
          *received = passed;
        else
          ::close(passed);  // nobody asked for it
      }
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return ReadStatus::kOk;
}

// One frame of the type expected, at most max_size bytes: a longer one is
// refused from its header, before any of it is read.
ReadStatus read_frame(int fd, FrameType expected, std::size_t max_size, std::string& payload,
                      std::optional<Clock::time_point> deadline, const std::atomic<bool>* cancelled = nullptr,
                      int* received = nullptr) {
  FrameHeader header;
  if (const auto status =
          read_exact(fd, reinterpret_cast<char*>(&header), sizeof header, deadline, cancelled, received);
      status != ReadStatus::kOk)
    return status;
  if (header.type != static_cast<std::uint32_t>(expected) || header.size > max_size) return ReadStatus::kRefused;
  payload.assign(header.size, '\0');
  return read_exact(fd, payload.data(), payload.size(), deadline, cancelled);
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double cpu_seconds_used() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The worker's CPU allowance for the next document: what it used so far
// plus the deadline (the soft limit ends it with SIGXCPU).
void allow_cpu_for_one_document(const WorkerLimits& limits) {
  rlimit cpu{};
  cpu.rlim_cur = static_cast<rlim_t>(cpu_seconds_used()) + static_cast<rlim_t>(limits.deadline.count()) + 1;
  cpu.rlim_max = RLIM_INFINITY;
  setrlimit(RLIMIT_CPU, &cpu);
}

// What the worker sends back for one request: the reply and, after it,
// the small JPEGs of a picture.
struct Served {
  nlohmann::json reply;
  std::vector<std::string> jpegs;
};

ExtractionLimits limits_of(const nlohmann::json& request) {
  ExtractionLimits limits;
  limits.max_chars = request.at("max_chars").get<std::size_t>();
  limits.max_content_chars = request.at("max_content_chars").get<std::size_t>();
  limits.max_ocr_pages = request.at("max_ocr_pages").get<std::size_t>();
  return limits;
}

Served serve(const nlohmann::json& request, const DocumentFile& document) {
  const std::string kind = request.at("kind").get<std::string>();
  if (!document.ok()) throw std::runtime_error("no readable document came with the request");
  if (kind == "text") {
    const Extraction extraction = extract_document(document, limits_of(request));
    return {{{"text", extraction.text}, {"content", extraction.content}}, {}};
  }
  if (kind == "picture") {
    // A picture file is the picture; a document's is taken out of it and read by OCR.
    std::string bytes;
    Served served{{{"pictures", 0}}, {}};
    if (is_image_extension(file_extension(document.name()))) {
      bytes = document.read_all(MAX_PICTURE_FILE_BYTES);
    } else {
      auto picture = document_picture(document);
      if (!picture) return served;
      bytes = std::move(picture->bytes);
      served.reply["ocr"] = std::string(
          truncate_code_points(extract_image_ocr_bytes(bytes, document.name().filename().string()),
                               request.at("max_chars").get<std::size_t>()));
    }
    try {
      VisionPicture vision = vision_picture(bytes);
      served.jpegs = {std::move(vision.jpeg), std::move(vision.retry_jpeg)};
      served.reply["pictures"] = served.jpegs.size();
    } catch (const std::exception& e) {
      served.reply["picture_error"] = e.what();
    }
    return served;
  }
  throw std::runtime_error("unknown request " + kind);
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
  std::vector<std::string> jpegs;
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

std::optional<WorkerLimits> parse_worker_arguments(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "--worker") return std::nullopt;
  try {
    WorkerLimits limits;
    limits.memory_mb = std::stoull(argv[2]);
    limits.deadline = std::chrono::seconds(std::stoll(argv[3]));
    limits.log_level = std::stoi(argv[4]);
    return limits;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Documents arrive as descriptors: the worker needs no path of the user's,
// and writes only into the temporary directory the service gave it.
static ConfinementPolicy worker_confinement(const WorkerLimits& limits) {
  const char* tmpdir = std::getenv("TMPDIR");
  return worker_policy(limits.memory_mb, tmpdir && *tmpdir ? tmpdir : "");
}

int run_extraction_worker(int channel, const WorkerLimits& limits) {
  // Gone with the service, never orphaned.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 0;
  // Nothing the service (or whoever started it) had open reaches the
  // readers: the channel and the log's standard output and error stay.
  if (channel <= STDERR_FILENO) ::close_range(STDERR_FILENO + 1, ~0u, 0);
  // An allocation refused under the memory limit ends the worker with a
  // status the service reads as "out of memory", whoever would have
  // caught the exception.
  std::set_new_handler([] { _exit(kOutOfMemoryStatus); });
  spdlog::default_logger()->set_level(static_cast<spdlog::level::level_enum>(limits.log_level));
  try {
    const ConfinementResult confined = confine_process(worker_confinement(limits));
    spdlog::debug("Extraction worker confined; file access {}",
                  confined.filesystem_confined ? fmt::format("by Landlock ABI {}", confined.landlock_abi)
                                               : std::string("open (no Landlock)"));
  } catch (const std::exception& e) {
    spdlog::error("Extraction worker cannot confine itself: {}", e.what());
    return 1;
  }
  for (;;) {
    std::string request;
    int passed = -1;
    if (read_frame(channel, FrameType::kRequest, kMaxRequestFrame, request, std::nullopt, nullptr, &passed) !=
        ReadStatus::kOk) {
      if (passed >= 0) ::close(passed);
      return 0;
    }
    Served served;
    try {
      const auto parsed = nlohmann::json::parse(request);
      // The document is the descriptor that came with the request; its name
      // only tells the reader by its suffix and is never opened.
      const DocumentFile document =
          DocumentFile::adopt(std::exchange(passed, -1), parsed.value("name", std::string()));
      allow_cpu_for_one_document(limits);
      set_ocr_deadline(Clock::now() + limits.deadline);
      served = serve(parsed, document);
    } catch (const std::exception& e) {
      if (passed >= 0) ::close(passed);
      served = {{{"error", e.what()}}, {}};
    }
    if (!write_frame(channel, FrameType::kReply, dump(served.reply))) return 0;
    for (const auto& jpeg : served.jpegs)
      if (!write_frame(channel, FrameType::kJpeg, jpeg)) return 0;
  }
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
                                               std::size_t max_reply, std::size_t max_jpegs) {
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
  auto status = read_frame(channel_, FrameType::kReply, max_reply, payload, deadline, &cancelled_);
  if (status == ReadStatus::kOk) {
    try {
      reply.value = nlohmann::json::parse(payload);
      if (!reply.value.is_object()) throw std::runtime_error("not an object");
    } catch (const std::exception& e) {
      reply.failure = fmt::format("the worker's answer was unreadable: {}", e.what());
      stop();
      return reply;
    }
    const auto pictures = reply.value.value("pictures", nlohmann::json(0));
    if (!pictures.is_number_integer() || pictures.get<std::int64_t>() < 0 ||
        pictures.get<std::uint64_t>() > max_jpegs) {
      reply.failure = "the worker's answer was refused: it announced more pictures than were asked for";
      stop();
      return reply;
    }
    for (std::size_t i = 0; i < pictures.get<std::size_t>() && status == ReadStatus::kOk; ++i) {
      std::string jpeg;
      status = read_frame(channel_, FrameType::kJpeg, kMaxJpegFrame, jpeg, deadline, &cancelled_);
      if (status == ReadStatus::kOk) reply.jpegs.push_back(std::move(jpeg));
    }
    if (status == ReadStatus::kOk) return reply;
    reply.value = nullptr;
    reply.jpegs.clear();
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
    reply.failure = "the worker's answer was refused: larger than its budget allows, or malformed";
  } else if (status == ReadStatus::kTimedOut) {
    kill(pid, SIGKILL);
    waitpid(pid, &exit_status, 0);
    // A cancelled request says nothing about the file.
    if (cancelled_ || cancellation_requested()) throw std::runtime_error("extraction was cancelled");
    reply.failure = fmt::format("reading it took longer than {} s", limits_.deadline.count());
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

}  // namespace

Extraction ExtractionWorker::extract(const DocumentFile& document, const ExtractionLimits& limits) {
  Extraction out;
  if (!document.ok()) {
    spdlog::error("Cannot access file {}: {}", document.name().string(), document.error());
    return out;
  }
  std::lock_guard lock(mutex_);
  const Reply reply = call(dump({{"kind", "text"},
                                 {"name", document.name().filename().string()},
                                 {"max_chars", limits.max_chars},
                                 {"max_content_chars", limits.max_content_chars},
                                 {"max_ocr_pages", limits.max_ocr_pages}}),
                           document.fd(), reply_budget(limits.max_chars + limits.max_content_chars), 0);
  out.failure = reply.failure;
  if (!reply.failure.empty()) return out;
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
  out.text = text.get<std::string>();
  out.content = content.get<std::string>();
  return out;
}

WorkerPicture ExtractionWorker::picture(const DocumentFile& document, std::size_t max_ocr_chars) {
  WorkerPicture out;
  if (!document.ok()) {
    out.failure = document.error();
    return out;
  }
  std::lock_guard lock(mutex_);
  try {
    const Reply reply = call(dump({{"kind", "picture"},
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
    out.found = reply.value.contains("ocr") || !reply.jpegs.empty() || !error.get<std::string>().empty();
    out.ocr_text = ocr.get<std::string>();
    out.vision.error = error.get<std::string>();
    if (reply.jpegs.size() == 2) {
      out.vision.jpeg = reply.jpegs[0];
      out.vision.retry_jpeg = reply.jpegs[1];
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
