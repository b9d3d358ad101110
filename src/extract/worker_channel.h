#pragma once
// The channel between the service and its extraction worker, both ends.
// A frame is a 4-byte type, a 4-byte length, then the bytes. A request
// (JSON) comes with the document's handle, given to the worker
// (platform/confined_child.h) and named in its "document"; a reply (JSON) may be followed
// by the raster frames it announces ("pictures"): a raster's width and
// height (4 bytes each), then its RGB rows, so that the service takes pixels
// it can check by their count and decodes no picture format. Before the
// reply to a text request, a paged document sends one page frame (JSON) per
// page read: what that page added to both texts and how far the reading got,
// so that the service keeps those pages when the worker never gets to reply. Every frame is
// read against a cap for its kind and refused from its header past it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "extract/raster.h"
#include "platform/confined_child.h"

namespace kavrel {

enum class FrameType : std::uint32_t { kRequest = 1, kReply = 2, kRaster = 3, kPage = 4 };

// Exit status of a worker whose allocation failed under its memory limit.
inline constexpr int kOutOfMemoryStatus = 86;
// A request is a few short fields; anything longer is no request of ours.
inline constexpr std::size_t kMaxRequestFrame = 64u << 10;
// The vision model's pictures are small squares: a raster frame of the larger
// one, with its two sides, is well under this.
inline constexpr std::size_t kMaxRasterFrame = static_cast<std::size_t>(VISION_SIDE) * VISION_SIDE * 3 + (64u << 10);
inline constexpr std::size_t kRasterHeader = 2 * sizeof(std::uint32_t);

// One end of the channel: the service's, over its worker process, or the
// worker's own.
class ChannelEnd {
 public:
  virtual ~ChannelEnd() = default;
  virtual bool write(std::string_view data) = 0;
  // As platform::ConfinedChild::read: on a timeout, out holds what arrived.
  virtual platform::ChannelStatus read(std::size_t size, std::string& out,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

// The service's end: the worker process's channel.
class ChildEnd final : public ChannelEnd {
 public:
  explicit ChildEnd(platform::ConfinedChild& child) : child_(child) {}
  bool write(std::string_view data) override { return child_.write(data); }
  platform::ChannelStatus read(std::size_t size, std::string& out,
                               std::optional<std::chrono::steady_clock::time_point> deadline) override {
    return child_.read(size, out, deadline);
  }

 private:
  platform::ConfinedChild& child_;
};

// The worker's end: its own channel (platform::child_read/child_write),
// read without a deadline.
class OwnEnd final : public ChannelEnd {
 public:
  bool write(std::string_view data) override { return platform::child_write(data); }
  platform::ChannelStatus read(std::size_t size, std::string& out,
                               std::optional<std::chrono::steady_clock::time_point>) override {
    return platform::child_read(size, out);
  }
};

// A frame: its type, its length, then its bytes.
bool write_frame(ChannelEnd& end, FrameType type, std::string_view payload);

enum class ReadStatus { kOk, kClosed, kTimedOut, kRefused };

// One frame of the type expected (or of also_accepted, when given; type
// says which came), at most max_size bytes: a longer one is refused from its
// header, before any of it is read. Waits until deadline; with a deadline or
// cancelled, it looks at cancelled and the calling thread's cancellation
// every 200 ms; with neither, it waits for the frame however long it takes.
ReadStatus read_frame(ChannelEnd& end, FrameType expected, std::size_t max_size, std::string& payload,
                      std::optional<std::chrono::steady_clock::time_point> deadline,
                      const std::atomic<bool>* cancelled = nullptr,
                      std::optional<FrameType> also_accepted = std::nullopt, FrameType* type = nullptr);

// A request or reply as the frame's text.
std::string frame_json(const nlohmann::json& value);

// A raster as its frame, and back: nullopt when the frame's sides are not
// side x side or its pixels are not exactly as many as its sides say.
std::string raster_frame(const RgbImage& image);
std::optional<RgbImage> square_raster(std::string_view frame, int side);

}  // namespace kavrel
