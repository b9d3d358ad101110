// A stand-in for `kavrel-extract --worker` that misbehaves on request: a
// file whose name contains "crash" crashes it, "hang" makes it hang, "oom"
// makes it end the way an allocation refused under the memory limit does,
// "huge" announces a 1 GiB reply, "forge" answers with a picture path and
// more pictures than asked for, "shortraster" answers a picture request
// with pictures whose pixels fall short of their sides, "nofd" reports
// whether a descriptor came; a name starting with "pages" gets two page frames of a five-page document
// first, then the worker crashes ("pages-crash"), hangs ("pages-hang"),
// sends a third frame that goes back to page 1 and hangs ("pages-back"), or
// floods the channel with pages past the reply's budget ("pages-flood"), or
// replies that the deadline stopped its reading ("pages-stopped"); a name
// starting with "stopped" gets that reply with no page read;
// any other file gets the text "read FILENAME". It speaks the worker's
// framing (4-byte type, 4-byte length, then the bytes) on its channel.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/confined_child.h"

namespace {

bool read_exact(char* out, std::size_t n) {
  std::string got;
  if (kavrel::platform::child_read(n, got) != kavrel::platform::ChannelStatus::kOk) return false;
  std::memcpy(out, got.data(), n);
  return true;
}

void write_all(const std::string& data) {
  if (!kavrel::platform::child_write(data)) std::_Exit(1);
}

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void write_frame(std::uint32_t type, const std::string& payload) {
  const std::uint32_t header[2] = {type, static_cast<std::uint32_t>(payload.size())};
  write_all(std::string(reinterpret_cast<const char*>(header), sizeof header) + payload);
}

constexpr std::uint32_t kReply = 2;
constexpr std::uint32_t kRaster = 3;
constexpr std::uint32_t kPage = 4;

void write_page(std::size_t read, const std::string& text, const std::string& content) {
  const nlohmann::json progress = {{"count", 5}, {"read", read}, {"ocr_cap", 50}, {"past_ocr_cap", 0}};
  write_frame(kPage, nlohmann::json{{"progress", progress}, {"text", text}, {"content", content}}.dump());
}

}  // namespace

int main() {
  for (;;) {
    std::uint32_t header[2] = {0, 0};
    if (!read_exact(reinterpret_cast<char*>(header), sizeof header)) return 0;
    std::string payload(header[1], '\0');
    if (!read_exact(payload.data(), payload.size())) return 0;
    const auto request = nlohmann::json::parse(payload);
    const std::string name = request.at("name").get<std::string>();
    if (name.rfind("pages", 0) == 0) {
      write_page(1, "[Page 1]\nfirst", "first");
      write_page(2, "\n\n[Page 2]\nsecond", "\n\nsecond");
      if (name.find("back") != std::string::npos) write_page(1, "", "");
      if (name.find("flood") != std::string::npos)
        for (std::size_t page = 3; page <= 5; ++page) write_page(page, "", std::string(60000, 'x'));
    }
    if (name.find("stopped") != std::string::npos) {
      const bool read = name.rfind("pages", 0) == 0;
      const nlohmann::json progress = {{"count", 5}, {"read", read ? 2 : 0}, {"ocr_cap", 50}, {"past_ocr_cap", 0}};
      write_frame(kReply, nlohmann::json{{"text", read ? "[Page 1]\nfirst\n\n[Page 2]\nsecond" : ""},
                                         {"content", read ? "first\n\nsecond" : ""},
                                         {"progress", progress},
                                         {"out_of_time", true}}
                              .dump());
      continue;
    }
    if (name.find("crash") != std::string::npos) std::raise(SIGSEGV);
    if (name.find("hang") != std::string::npos || name.find("back") != std::string::npos ||
        name.find("flood") != std::string::npos)
      hang();
    if (name.find("oom") != std::string::npos) std::_Exit(86);
    if (name.find("huge") != std::string::npos) {
      const std::uint32_t big[2] = {kReply, 1u << 30};
      write_all(std::string(reinterpret_cast<const char*>(big), sizeof big) + std::string(1 << 20, 'x'));
      hang();
    }
    if (name.find("forge") != std::string::npos) {
      write_frame(kReply, nlohmann::json{{"picture", "/root/precious.txt"}, {"ocr", ""}, {"pictures", 3}}.dump());
      for (int i = 0; i < 3; ++i) write_frame(kRaster, "\xFF\xD8 not a picture");
      continue;
    }
    if (name.find("shortraster") != std::string::npos && request.value("kind", "") == "picture") {
      write_frame(kReply, nlohmann::json{{"pictures", 2}}.dump());
      for (const std::uint32_t side : {336u, 224u}) {
        const std::uint32_t sides[2] = {side, side};
        write_frame(kRaster, std::string(reinterpret_cast<const char*>(sides), sizeof sides) +
                                 std::string(side * side * 3 / 2, '\x7f'));
      }
      continue;
    }
    write_frame(kReply, nlohmann::json{{"text", "read " + name}, {"content", "all of " + name}}.dump());
  }
}
