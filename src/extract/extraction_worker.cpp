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
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "common/cancellation.h"
#include "extract/confinement.h"
#include "extract/document_images.h"
#include "extract/ocr.h"

extern char** environ;

namespace kavrel {
namespace {

// Exit status of a worker whose allocation failed under its memory limit.
constexpr int kOutOfMemoryStatus = 86;
constexpr std::size_t kMaxFrame = 256u << 20;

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

bool write_frame(int fd, std::string_view payload) {
  char header[8];
  const std::uint64_t size = payload.size();
  std::memcpy(header, &size, sizeof header);
  return write_all(fd, std::string_view(header, sizeof header)) && write_all(fd, payload);
}

enum class ReadStatus { kOk, kClosed, kTimedOut };

// Reads exactly n bytes, waiting until deadline (none: forever).
ReadStatus read_exact(int fd, char* out, std::size_t n, std::optional<Clock::time_point> deadline,
                      const std::atomic<bool>* cancelled = nullptr) {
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
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReadStatus::kClosed;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return ReadStatus::kOk;
}

ReadStatus read_frame(int fd, std::string& payload, std::optional<Clock::time_point> deadline,
                      const std::atomic<bool>* cancelled = nullptr) {
  char header[8];
  if (const auto status = read_exact(fd, header, sizeof header, deadline, cancelled);
      status != ReadStatus::kOk)
    return status;
  std::uint64_t size = 0;
  std::memcpy(&size, header, sizeof header);
  if (size > kMaxFrame) return ReadStatus::kClosed;
  payload.assign(static_cast<std::size_t>(size), '\0');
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

nlohmann::json serve(const nlohmann::json& request) {
  const std::string kind = request.at("kind").get<std::string>();
  const std::filesystem::path path = request.at("path").get<std::string>();
  if (kind == "text") {
    ExtractionLimits limits;
    limits.max_chars = request.at("max_chars").get<std::size_t>();
    limits.max_content_chars = request.at("max_content_chars").get<std::size_t>();
    limits.max_ocr_pages = request.at("max_ocr_pages").get<std::size_t>();
    const Extraction extraction = extract_document(path, limits);
    return {{"text", extraction.text}, {"content", extraction.content}};
  }
  if (kind == "picture") {
    const std::string suffix = file_extension(path);
    std::optional<std::filesystem::path> picture;
    if (suffix == ".pdf")
      picture = _extract_image_from_pdf(path);
    else if (suffix == ".docx")
      picture = _extract_image_from_docx(path);
    else if (suffix == ".pptx")
      picture = _extract_image_from_pptx(path);
    else if (suffix == ".odt")
      picture = _extract_image_from_odt(path);
    if (!picture) return {{"picture", nullptr}};
    return {{"picture", picture->string()}, {"ocr", extract_image_ocr(*picture)}};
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
  std::string failure;
};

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

static ConfinementPolicy worker_confinement(const WorkerLimits& limits) {
  const char* tmpdir = std::getenv("TMPDIR");
  ConfinementPolicy policy = worker_policy(limits.memory_mb, tmpdir && *tmpdir ? tmpdir : "");
  // Documents are still opened here by name, wherever the user keeps them:
  // everything stays readable (never writable) until they arrive as
  // descriptors.
  policy.readable.emplace_back("/");
  return policy;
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
    if (read_frame(channel, request, std::nullopt) != ReadStatus::kOk) return 0;
    nlohmann::json reply;
    try {
      allow_cpu_for_one_document(limits);
      set_ocr_deadline(Clock::now() + limits.deadline);
      reply = serve(nlohmann::json::parse(request));
    } catch (const std::exception& e) {
      reply = {{"error", e.what()}};
    }
    if (!write_frame(channel, dump(reply))) return 0;
  }
}

ExtractionWorker::ExtractionWorker(std::filesystem::path executable, WorkerLimits limits,
                                   std::filesystem::path temp_directory)
    : executable_(std::move(executable)), limits_(limits), temp_directory_(std::move(temp_directory)) {}

ExtractionWorker::~ExtractionWorker() { stop(); }

std::filesystem::path ExtractionWorker::default_executable() {
  if (const char* set = std::getenv("KAVREL_EXTRACT_WORKER"); set && *set) return set;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : self.parent_path()) / "kavrel-extract";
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
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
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

ExtractionWorker::Reply ExtractionWorker::call(const std::string& request) {
  Reply reply;
  cancelled_ = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (pid_ <= 0) start();
    if (write_frame(channel_, request)) break;
    // A worker that died between requests: start a fresh one once.
    stop();
    if (attempt == 1) throw std::runtime_error("the extraction worker cannot be reached");
  }
  std::string payload;
  const auto status = read_frame(channel_, payload, Clock::now() + limits_.deadline, &cancelled_);
  if (status == ReadStatus::kOk) {
    try {
      reply.value = nlohmann::json::parse(payload);
    } catch (const std::exception& e) {
      reply.failure = fmt::format("the worker's answer was unreadable: {}", e.what());
      stop();
    }
    return reply;
  }
  const pid_t pid = pid_.exchange(-1);
  ::close(channel_);
  channel_ = -1;
  int exit_status = 0;
  if (status == ReadStatus::kTimedOut) {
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

Extraction ExtractionWorker::extract(const std::filesystem::path& file, const ExtractionLimits& limits) {
  std::lock_guard lock(mutex_);
  const Reply reply = call(dump({{"kind", "text"},
                                 {"path", file.string()},
                                 {"max_chars", limits.max_chars},
                                 {"max_content_chars", limits.max_content_chars},
                                 {"max_ocr_pages", limits.max_ocr_pages}}));
  Extraction out;
  out.failure = reply.failure;
  if (!reply.failure.empty()) return out;
  if (reply.value.contains("error")) {
    spdlog::error("Failed to extract text from {}: {}", file.string(),
                  reply.value["error"].get<std::string>());
    return out;
  }
  out.text = reply.value.value("text", "");
  out.content = reply.value.value("content", "");
  return out;
}

WorkerPicture ExtractionWorker::picture(const std::filesystem::path& document) {
  std::lock_guard lock(mutex_);
  WorkerPicture out;
  try {
    const Reply reply = call(dump({{"kind", "picture"}, {"path", document.string()}}));
    out.failure = reply.failure;
    if (reply.failure.empty() && reply.value.contains("picture") && reply.value["picture"].is_string()) {
      out.path = reply.value["picture"].get<std::string>();
      out.ocr_text = reply.value.value("ocr", "");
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
