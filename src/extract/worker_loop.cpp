#include "extract/worker_loop.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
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
#include "platform/confined_child.h"
#include "platform/text_paths.h"

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

// What the worker sends back for one request: the reply and, after it,
// the raster frames of a picture.
struct Served {
  nlohmann::json reply;
  std::vector<std::string> rasters;
};

// A request's field when it is there with the type expected, else fallback;
// never throws, so that nothing in a malformed request stops the handle from
// being taken.
template <typename T>
T field_or(const nlohmann::json& request, const char* key, T fallback) {
  if (!request.is_object()) return fallback;
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return fallback;
  } else {
    if (!it->is_number_unsigned()) return fallback;
  }
  return it->template get<T>();
}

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

Served serve(const nlohmann::json& request, const DocumentFile& document, ChannelEnd& channel) {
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
    if (!extraction.failure.empty()) reply["failure"] = extraction.failure;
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
          truncate_code_points(extract_image_ocr_bytes(bytes, platform::path_to_utf8(document.name().filename())),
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

int run_extraction_worker(const WorkerLimits& limits) {
  // Gone with the service, never orphaned; nothing the service (or whoever
  // started it) had open reaches the readers.
  if (!platform::child_start()) return 0;
  // An allocation refused under the memory limit ends the worker with a
  // status the service reads as "out of memory", whoever would have
  // caught the exception.
  std::set_new_handler([] { std::_Exit(kOutOfMemoryStatus); });
  spdlog::default_logger()->set_level(static_cast<spdlog::level::level_enum>(limits.log_level));
  try {
    const ConfinementResult confined = confine_process(worker_confinement(limits));
    spdlog::debug("Extraction worker confined; file access {}", confined.file_access);
  } catch (const std::exception& e) {
    spdlog::error("Extraction worker cannot confine itself: {}", e.what());
    return 1;
  }
  OwnEnd channel;
  for (;;) {
    std::string request;
    if (read_frame(channel, FrameType::kRequest, kMaxRequestFrame, request, std::nullopt) != ReadStatus::kOk)
      return 0;
    Served served;
    const auto parsed = nlohmann::json::parse(request, nullptr, false);
    {
      // The document is the handle given with the request, owned from here
      // on whatever else in the request is wrong (on Windows nothing else
      // would ever close it), and closed before the reply goes; its name
      // only tells the reader by its suffix and is never opened.
      const DocumentFile document =
          DocumentFile::adopt(platform::child_take(field_or(parsed, "document", std::uint64_t{0})),
                              field_or(parsed, "name", std::string()));
      try {
        if (parsed.is_discarded()) throw std::runtime_error("the request is not JSON");
        if (parsed.contains("name") && !parsed.at("name").is_string())
          throw std::runtime_error("the document's name is not text");
        set_ocr_deadline(Clock::now() + limits.deadline);
        served = serve(parsed, document, channel);
      } catch (const std::exception& e) {
        served = {{{"error", e.what()}}, {}};
      }
    }
    if (!write_frame(channel, FrameType::kReply, frame_json(served.reply))) return 0;
    // A request that is not JSON may still have come with a handle, under a
    // number the worker cannot read: only ending closes it. The service
    // starts a fresh worker for its next file.
    if (parsed.is_discarded()) return 0;
    for (const auto& raster : served.rasters)
      if (!write_frame(channel, FrameType::kRaster, raster)) return 0;
  }
}

}  // namespace kavrel
