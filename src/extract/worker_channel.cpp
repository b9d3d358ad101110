#include "extract/worker_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/cancellation.h"

namespace kavrel {
namespace {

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

// Reads exactly n bytes, waiting until deadline (none: forever). With
// received, descriptors that arrive with the bytes are kept there (the
// last one; any other is closed at once).
ReadStatus read_exact(int fd, char* out, std::size_t n, std::optional<Clock::time_point> deadline,
                      const std::atomic<bool>* cancelled, int* received = nullptr) {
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

}  // namespace

bool write_frame(int fd, FrameType type, std::string_view payload, int passed_fd) {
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

ReadStatus read_frame(int fd, FrameType expected, std::size_t max_size, std::string& payload,
                      std::optional<Clock::time_point> deadline, const std::atomic<bool>* cancelled,
                      int* received, std::optional<FrameType> also_accepted, FrameType* type) {
  FrameHeader header;
  if (const auto status =
          read_exact(fd, reinterpret_cast<char*>(&header), sizeof header, deadline, cancelled, received);
      status != ReadStatus::kOk)
    return status;
  const bool expected_type = header.type == static_cast<std::uint32_t>(expected);
  const bool other_type = also_accepted && header.type == static_cast<std::uint32_t>(*also_accepted);
  if (!(expected_type || other_type) || header.size > max_size) return ReadStatus::kRefused;
  if (type) *type = expected_type ? expected : *also_accepted;
  payload.assign(header.size, '\0');
  return read_exact(fd, payload.data(), payload.size(), deadline, cancelled);
}

std::string frame_json(const nlohmann::json& value) {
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
