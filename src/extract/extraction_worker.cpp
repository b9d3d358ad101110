/*
 * Hands documents one at a time to a child process and turns its framed JSON answers into texts,
 * page counts and pictures. Both extract and picture take the mutex and go through call, which
 * starts a worker if none is running, sends the request and reads frames until the reply and its
 * announced rasters are in or something fails. Trouble with the answer comes back in
 * Reply::failure, while an unreachable worker or a cancellation is thrown. The child stays alive
 * after a good exchange and is dropped after a failed one, so the next request starts a new
 * process.
 */
#include "extract/extraction_worker.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "common/cancellation.h"
#include "common/program_dir.h"
#include "extract/confinement.h"
#include "extract/worker_channel.h"
#include "platform/confined_child.h"
#include "platform/desktop_open.h"
#include "platform/hand_over.h"
#include "platform/text_paths.h"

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
  // Whole families pass by prefix, so LC_CTYPE and OMP_NUM_THREADS get through, while HOME,
  // DISPLAY and an inherited TMPDIR match nothing and are dropped.
  return name.starts_with("LC_") || name.starts_with("OMP_") || name.starts_with("GOMP_");
}

}  // namespace

// Outcome of one exchange. An empty failure means that value holds the parsed reply object and
// rasters all the pictures it announced; otherwise pages may still hold usable text.
struct ExtractionWorker::Reply {
  nlohmann::json value;
  std::vector<RgbImage> rasters;
  std::vector<std::string> pages;  // page frames, kept when the worker died after them
  std::string failure;
};

namespace {

template <class T>
T setting(const nlohmann::ordered_json& config, const char* key, T fallback) {
  // These checks come first because operator[] on a const JSON object must not be given a missing
  // key; null counts as not set.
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
  // Read as signed and clamped before the cast: -1 becomes 0, where a direct cast to size_t would
  // give a huge limit.
  out.budgets.max_chars =
      static_cast<std::size_t>(std::max<long long>(0, setting<long long>(config, "text_truncate_chars", 5000)));
  out.budgets.max_content_chars =
      static_cast<std::size_t>(std::max<long long>(0, setting<long long>(config, "max_content_chars", 1000000)));
  out.budgets.max_ocr_pages =
      static_cast<std::size_t>(std::max<long long>(0, setting<long long>(config, "max_ocr_pages", 50)));
  out.worker.memory_mb = static_cast<std::uint64_t>(
      std::max<long long>(256, setting<long long>(config, "extract_memory_limit_mb", 2048)));
  // At least one second, since a deadline of zero would have passed before the worker could
  // answer.
  out.worker.deadline =
      std::chrono::seconds(std::max<long long>(1, setting<long long>(config, "extract_deadline_seconds", 120)));
  return out;
}

ExtractionWorker::ExtractionWorker(std::filesystem::path executable, WorkerLimits limits,
                                   std::filesystem::path temp_directory)
    : executable_(std::move(executable)), limits_(limits), temp_directory_(std::move(temp_directory)) {}

ExtractionWorker::~ExtractionWorker() { stop(); }

std::filesystem::path ExtractionWorker::default_executable() {
  if (const auto set = platform::environment_value("KAVREL_EXTRACT_WORKER"); set && !set->empty())
    return platform::path_from_utf8(*set);
  return program_dir() / platform::program_file_name("kavrel-extract");
}

// Launches a worker and publishes its pid. When the launch fails it throws with the program's path
// in the message and leaves child_ and pid_ as they were. Call it only while child_ is null.
void ExtractionWorker::start() {
  platform::ChildSpec spec;
  spec.program = executable_;
  // The worker logs at the service's level.
  spec.arguments = {"--worker", std::to_string(limits_.memory_mb), std::to_string(limits_.deadline.count()),
                    std::to_string(static_cast<int>(spdlog::default_logger()->level()))};
  // The worker gets what its libraries read and nothing that leads
  // elsewhere (the agent, the session bus, the display, the home folder).
  // Temporary files of the readers (pictures taken out of documents) go to
  // the service's private directory.
  platform::Environment environment;
  for (auto& [name, value] : platform::current_environment())
    if (worker_environment_allows(name)) environment.emplace_back(std::move(name), std::move(value));
  // The inherited TMPDIR was filtered out above, so this is the only one the worker can get.
  if (!temp_directory_.empty()) environment.emplace_back("TMPDIR", platform::path_to_utf8(temp_directory_));
  spec.environment = std::move(environment);
  spec.limits.memory_mb = limits_.memory_mb;
  spec.limits.processor_time = limits_.deadline;
  if (!filesystem_confinement_available()) {
    static std::once_flag said;
    std::call_once(said, [] {
      spdlog::warn("This system has no Landlock: the extraction worker's file access is not confined "
                   "(its system calls still are)");
    });
  }
  try {
    child_ = std::make_unique<platform::ConfinedChild>(spec);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("cannot start the extraction worker {}: {}", platform::path_to_utf8(executable_), e.what()));
  }
  pid_ = static_cast<pid_t>(child_->process_id());
}

void ExtractionWorker::stop() {
  pid_ = -1;
  child_.reset();  // closing the channel ends an idle worker; a busy one is killed
}

std::string ExtractionWorker::reason(std::uint32_t status) const {
  const platform::ChildExit exit = platform::exit_info(status);
  switch (exit.kind) {
    case platform::ChildExit::Kind::kExited:
      if (exit.code == kOutOfMemoryStatus)
        return fmt::format("reading it needed more than {} MB of memory", limits_.memory_mb);
      // Other exit codes end here, 0 included: leaving without a complete answer is a failure
      // whatever the status says.
      return fmt::format("the reader stopped unexpectedly (status {})", static_cast<int>(exit.code));
    case platform::ChildExit::Kind::kOutOfProcessorTime:
      return fmt::format("reading it took more than {} s of processor time", limits_.deadline.count());
    case platform::ChildExit::Kind::kKilled:
      return "the reader was killed (out of memory?)";
    case platform::ChildExit::Kind::kCrashed:
      break;
  }
  return fmt::format("the reader crashed ({})", exit.crash);
}

// Sends one request and collects the answer. The caller must hold mutex_, because nothing else
// guards child_ and the order of frames on its channel, and max_rasters must not exceed the two
// entries of kSides below. Throws when no worker can be started or reached and when the request
// was cancelled.
ExtractionWorker::Reply ExtractionWorker::call(nlohmann::json request, platform::NativeHandle document,
                                               std::size_t max_reply, std::size_t max_rasters,
                                               bool accept_pages) {
  Reply reply;
  // A cancel set before this point is dropped; one set from here on applies to this request.
  cancelled_ = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!child_) start();
    bool sent = false;
    try {
      // Set anew on each attempt, because the handle is given to one particular child and a retry
      // talks to another.
      request["document"] = child_->give(document);
      child_->allow_processor_time(limits_.deadline);
      ChildEnd end(*child_);
      sent = write_frame(end, FrameType::kRequest, frame_json(request));
    } catch (const std::runtime_error& e) {
      spdlog::debug("The extraction worker did not take the request: {}", e.what());
    }
    if (sent) break;
    // A worker that died between requests: start a fresh one once.
    stop();
    if (attempt == 1) throw std::runtime_error("the extraction worker cannot be reached");
  }
  ChildEnd channel(*child_);
  // One end point for the whole answer: pages, reply and rasters share it, so many small frames
  // cannot stretch the limit.
  const auto deadline = Clock::now() + limits_.deadline;
  std::string payload;
  ReadStatus status;
  std::size_t page_bytes = 0;
  for (;;) {
    FrameType type = FrameType::kReply;
    status = read_frame(channel, FrameType::kReply, max_reply, payload, deadline, &cancelled_,
                        accept_pages ? std::optional(FrameType::kPage) : std::nullopt, &type);
    if (status != ReadStatus::kOk || type == FrameType::kReply) break;
    page_bytes += payload.size();
    // read_frame bounds each page, this line their sum. With max_reply at 100, a total of 201
    // bytes passes (201 / 2 is 100) and 202 is refused.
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
      // Without the pages keep_pages finds nothing, so the file becomes a failure instead of a
      // partial reading. The worker goes too, as raster frames could still follow on its channel.
      reply.pages.clear();
      stop();
      return reply;
    }
    const auto pictures = reply.value.value("pictures", nlohmann::json(0));
    // Type and sign are checked before the unsigned comparison, where -1 would turn into a huge
    // number. For extract, which allows no rasters, a count of 1 is already refused.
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
      status = read_frame(channel, FrameType::kRaster, kMaxRasterFrame, frame, deadline, &cancelled_);
      if (status != ReadStatus::kOk) break;
      auto raster = square_raster(frame, kSides[i]);
      if (!raster) {
        // Rasters accepted earlier in the loop are dropped as well: a reply is delivered whole or
        // not at all.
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
  // child_ is emptied before anything below can throw, so the next call starts a new process
  // whichever branch is taken, and the local pointer releases this one on every way out.
  pid_ = -1;
  const std::unique_ptr<platform::ConfinedChild> child = std::move(child_);
  if (status == ReadStatus::kRefused) {
    // Larger than anything the budgets produce, or not the frame expected:
    // not read, and the worker that sent it does not serve again.
    child->kill();
    reply.pages.clear();
    reply.failure = "the worker's answer was refused: larger than its budget allows, or malformed";
  } else if (status == ReadStatus::kTimedOut) {
    child->kill();
    // A cancelled request says nothing about the file.
    if (cancelled_ || cancellation_requested()) throw std::runtime_error("extraction was cancelled");
    // reply.pages stays filled here and in the branch below, so extract can still keep what was
    // read.
    reply.failure = deadline_reason(limits_.deadline);
  } else {
    reply.failure = reason(child->wait());
  }
  return reply;
}

namespace {

// Largest reply in bytes for a number of code points: the default limits, 5000 + 1000000, give
// 1005000 * 6 + 65536 = 6095536.
std::size_t reply_budget(std::size_t chars) {
  // A code point takes at most 6 bytes in the reply (a control character as
  // \u00XX); the rest is the reply's few keys.
  constexpr std::size_t kOverhead = 64u << 10;
  constexpr std::size_t kMax = UINT32_MAX;
  // Compared by division so that chars * 6 cannot overflow; above 715816959 code points the result
  // stays at the 32-bit maximum.
  return chars > (kMax - kOverhead) / 6 ? kMax : chars * 6 + kOverhead;
}

// A page frame's or a reply's "progress"; false when it is not one.
bool read_progress(const nlohmann::json& value, PageProgress& pages) {
  if (!value.is_object()) return false;
  // The parser stores non-negative integers as unsigned, so -1, 2.0 and "3" are all turned down
  // and the get calls below find the type they need.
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
  // Built apart from out, so a bad frame leaves out untouched; it also discards the good frames
  // before it.
  Extraction kept;
  for (const auto& frame : frames) {
    nlohmann::json page;
    try {
      page = nlohmann::json::parse(frame);
    } catch (const std::exception&) {
      return false;
    }
    PageProgress progress;
    // is_object has to come first, because value() throws on other kinds. The read count must grow
    // with each frame: 1, 2, 3 is taken and 1, 2, 2 is not, so a repeated frame cannot add its
    // text twice.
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
    spdlog::error("Cannot access file {}: {}", platform::path_to_utf8(document.name()), document.error());
    return out;
  }
  std::lock_guard lock(mutex_);
  // The reply carries both texts, so its budget covers their sum. The last two arguments allow no
  // rasters but let page frames through.
  const Reply reply = call({{"kind", "text"},
                            {"name", platform::path_to_utf8(document.name().filename())},
                            {"max_chars", limits.max_chars},
                            {"max_content_chars", limits.max_content_chars},
                            {"max_ocr_pages", limits.max_ocr_pages}},
                           document.handle(), reply_budget(limits.max_chars + limits.max_content_chars), 0, true);
  if (!reply.failure.empty()) {
    // Pages read before the deadline or a crash are the file's text, as far
    // as the reading got; nothing read, and the file is a failure.
    if (keep_pages(reply.pages, out))
      out.ended_early = reply.failure;
    else
      out.failure = reply.failure;
    return out;
  }
  // A reader's error is logged and gives empty texts with failure unset, as extract_document does
  // for ordinary exceptions. dump() prints the value whatever its JSON type.
  if (reply.value.contains("error")) {
    spdlog::error("Failed to extract text from {}: {}", platform::path_to_utf8(document.name()), reply.value["error"].dump());
    return out;
  }
  // The worker has no reader for this kind of file on this system.
  if (const auto failure = reply.value.value("failure", nlohmann::json()); failure.is_string()) {
    out.failure = failure.get<std::string>();
    return out;
  }
  // value() returns a copy, which the const reference keeps alive to the end of the function. A
  // missing key reads as an empty text.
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
    // The texts below are still delivered: with 12 of 40 pages read, those 12 are kept and this
    // says why there are no more.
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
  // Both parts can apply and are then joined: "read 12 of 40 pages: reading it took longer than
  // 120 s; 3 page(s) without selectable text past the OCR cap of 50 not read".
  if (pages.past_ocr_cap > 0)
    note += fmt::format("{}{} page(s) without selectable text past the OCR cap of {} not read",
                        note.empty() ? "" : "; ", pages.past_ocr_cap, pages.ocr_cap);
  return note;
}

// Unlike extract, this puts a worker that cannot be started and a cancellation into failure too,
// because the exceptions of call are caught below.
WorkerPicture ExtractionWorker::picture(const DocumentFile& document, std::size_t max_ocr_chars) {
  WorkerPicture out;
  if (!document.ok()) {
    out.failure = document.error();
    return out;
  }
  std::lock_guard lock(mutex_);
  try {
    const Reply reply = call({{"kind", "picture"},
                              {"name", platform::path_to_utf8(document.name().filename())},
                              {"max_chars", max_ocr_chars}},
                             document.handle(), reply_budget(max_ocr_chars), 2);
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
    // The ocr key counts even when its text is empty, so a picture without readable words is still
    // found.
    out.found = reply.value.contains("ocr") || !reply.rasters.empty() || !error.get<std::string>().empty();
    out.ocr_text = ocr.get<std::string>();
    out.vision.error = error.get<std::string>();
    // Both sizes or neither: a single raster is not used. A found picture therefore ends up with
    // the pair or with an error.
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

// Takes no lock, since the running request holds mutex_ until it ends; the atomic flag is what
// call passes to read_frame and checks after a timeout.
void ExtractionWorker::cancel() { cancelled_ = true; }

}  // namespace kavrel
