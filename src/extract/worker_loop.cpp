#include "extract/worker_loop.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "extract/confinement.h"
#include "extract/document_images.h"
#include "extract/image_io.h"
#include "extract/ocr.h"
#include "extract/text_codec.h"
#include "extract/worker_channel.h"

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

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
// the raster frames of a picture.
struct Served {
  nlohmann::json reply;
  std::vector<std::string> rasters;
};

ExtractionLimits limits_of(const nlohmann::json& request) {
  ExtractionLimits limits;
  limits.max_chars = request.at("max_chars").get<std::size_t>();
  limits.max_content_chars = request.at("max_content_chars").get<std::size_t>();
  limits.max_ocr_pages = request.at("max_ocr_pages").get<std::size_t>();
  return limits;
}

nlohmann::json progress_json(const PageProgress& pages) {
  return {{"count", pages.count},
          {"read", pages.read},
          {"ocr_cap", pages.ocr_cap},
          {"past_ocr_cap", pages.past_ocr_cap}};
}

Served serve(const nlohmann::json& request, const DocumentFile& document, int channel) {
  const std::string kind = request.at("kind").get<std::string>();
  if (!document.ok()) throw std::runtime_error("no readable document came with the request");
  if (kind == "text") {
    // Each page goes to the service as it is read, as what it added to both
    // texts; the reply still carries both texts whole.
    std::size_t sent_text = 0;
    std::size_t sent_content = 0;
    bool channel_open = true;
    const PageListener send_page = [&](const ReaderOutput& out, const PageProgress& pages) {
      const std::string& text = out.text.text();
      const std::string& content = out.content.text();
      if (!channel_open || text.size() < sent_text || content.size() < sent_content) return;
      const nlohmann::json page = {{"progress", progress_json(pages)},
                                   {"text", text.substr(sent_text)},
                                   {"content", content.substr(sent_content)}};
      sent_text = text.size();
      sent_content = content.size();
      channel_open = write_frame(channel, FrameType::kPage, frame_json(page));
    };
    const Extraction extraction = extract_document(document, limits_of(request), send_page);
    nlohmann::json reply = {{"text", extraction.text}, {"content", extraction.content}};
    if (extraction.pages.count > 0) reply["progress"] = progress_json(extraction.pages);
    if (extraction.pages.out_of_time) reply["out_of_time"] = true;
    return {std::move(reply), {}};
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
      const VisionPicture vision = vision_picture(bytes);
      served.rasters = {raster_frame(vision.raster), raster_frame(vision.retry_raster)};
      served.reply["pictures"] = served.rasters.size();
    } catch (const std::exception& e) {
      served.reply["picture_error"] = e.what();
    }
    return served;
  }
  throw std::runtime_error("unknown request " + kind);
}

// Documents arrive as descriptors: the worker needs no path of the user's,
// and writes only into the temporary directory the service gave it.
ConfinementPolicy worker_confinement(const WorkerLimits& limits) {
  const char* tmpdir = std::getenv("TMPDIR");
  return worker_policy(limits.memory_mb, tmpdir && *tmpdir ? tmpdir : "");
}

}  // namespace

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
      served = serve(parsed, document, channel);
    } catch (const std::exception& e) {
      if (passed >= 0) ::close(passed);
      served = {{{"error", e.what()}}, {}};
    }
    if (!write_frame(channel, FrameType::kReply, frame_json(served.reply))) return 0;
    for (const auto& raster : served.rasters)
      if (!write_frame(channel, FrameType::kRaster, raster)) return 0;
  }
}

}  // namespace kavrel
