/*
 * Moves frames between the extraction service and its worker: a fixed header of type and length,
 * then the payload. write_frame and read_frame are the two sides of that layout, and read_frame
 * judges the header before it asks for the payload. Both of its reads go through read_exact, which
 * builds a whole piece out of partial, time-sliced ones. The remaining functions convert payloads:
 * JSON values to text, and RGB pictures to raster frames and back.
 */
#include "extract/worker_channel.h"

#include <cstring>

#include "common/cancellation.h"

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

struct FrameHeader {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
};

// Reads exactly n bytes into out, waiting until deadline; see read_frame.
ReadStatus read_exact(ChannelEnd& end, std::string& out, std::size_t n, std::optional<Clock::time_point> deadline,
                      const std::atomic<bool>* cancelled) {
  out.clear();
  if (!deadline && !cancelled)
    return end.read(n, out, std::nullopt) == platform::ChannelStatus::kOk ? ReadStatus::kOk : ReadStatus::kClosed;
  while (out.size() < n) {
    auto slice = Clock::now() + std::chrono::milliseconds(200);  // so that a cancellation is seen
    if (deadline && *deadline < slice) slice = *deadline;
    std::string piece;
    const auto status = end.read(n - out.size(), piece, slice);
    // A read that timed out may still have delivered some bytes; they are kept, and the next round
    // asks only for the rest.
    out += piece;
    if (status == platform::ChannelStatus::kClosed) return ReadStatus::kClosed;
    if (status == platform::ChannelStatus::kOk) continue;
    // The end of a slice is not yet the end of the wait: only a passed deadline or a cancellation
    // is, and both are reported as kTimedOut.
    if (deadline && Clock::now() >= *deadline) return ReadStatus::kTimedOut;
    if ((cancelled && *cancelled) || cancellation_requested()) return ReadStatus::kTimedOut;
  }
  return ReadStatus::kOk;
}

}  // namespace

bool write_frame(ChannelEnd& end, FrameType type, std::string_view payload) {
  // The length field has 32 bits; a longer payload would be announced with a wrong length.
  if (payload.size() > UINT32_MAX) return false;
  const FrameHeader header{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(payload.size())};
  return end.write(std::string_view(reinterpret_cast<const char*>(&header), sizeof header)) &&
         (payload.empty() || end.write(payload));
}

ReadStatus read_frame(ChannelEnd& end, FrameType expected, std::size_t max_size, std::string& payload,
                      std::optional<Clock::time_point> deadline, const std::atomic<bool>* cancelled,
                      std::optional<FrameType> also_accepted, FrameType* type) {
  std::string bytes;
  if (const auto status = read_exact(end, bytes, sizeof(FrameHeader), deadline, cancelled); status != ReadStatus::kOk)
    return status;
  FrameHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  const bool expected_type = header.type == static_cast<std::uint32_t>(expected);
  const bool other_type = also_accepted && header.type == static_cast<std::uint32_t>(*also_accepted);
  // A refused payload stays unread in the channel, so the next read would not start at a header.
  if (!(expected_type || other_type) || header.size > max_size) return ReadStatus::kRefused;
  if (type) *type = expected_type ? expected : *also_accepted;
  return read_exact(end, payload, header.size, deadline, cancelled);
}

std::string frame_json(const nlohmann::json& value) {
  // Invalid UTF-8 becomes U+FFFD here; the strict handler would throw instead.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string raster_frame(const RgbImage& image) {
  const std::uint32_t sides[2] = {static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height)};
  std::string frame(reinterpret_cast<const char*>(sides), sizeof sides);
  frame.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
  return frame;
}

std::optional<RgbImage> square_raster(std::string_view frame, int side) {
  if (frame.size() < kRasterHeader) return std::nullopt;
  std::uint32_t sides[2];
  std::memcpy(sides, frame.data(), sizeof sides);
  frame.remove_prefix(kRasterHeader);
  // For side 2 the frame must hold 8 header bytes and 2 x 2 x 3 = 12 pixel bytes.
  if (sides[0] != static_cast<std::uint32_t>(side) || sides[1] != static_cast<std::uint32_t>(side) ||
      !is_whole_raster(side, side, frame.size()))
    return std::nullopt;
  RgbImage image;
  image.width = side;
  image.height = side;
  image.pixels.assign(frame.begin(), frame.end());
  return image;
}

}  // namespace kavrel
