// A stand-in for the search window program, started by the tray tests in
// place of `kavrel`. It appends what it does to the file named by
// KAVREL_STANDIN_LOG: "start <pid> <options>", "toggle <pid>" for each touch
// of the toggle signal file it consumes (polled every 200 ms, then deleted).
// With --change-hotkey it answers from KAVREL_STANDIN_REPLY: a text is
// printed with status 0, "CANCEL" ends with status 1, "HANG" never answers.
// KAVREL_STANDIN_IGNORE_TERM=1 makes it ignore the terminate signal;
// KAVREL_STANDIN_LIFETIME_MS makes it end by itself.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "store/config_loader.h"

namespace {

void note(const std::string& line) {
  const char* path = std::getenv("KAVREL_STANDIN_LOG");
  if (!path) return;
  std::ofstream(path, std::ios::app) << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string options;
  bool change_hotkey = false;
  for (int i = 1; i < argc; ++i) {
    options += std::string(i > 1 ? " " : "") + argv[i];
    if (std::string(argv[i]) == "--change-hotkey") change_hotkey = true;
  }
  const std::string pid = std::to_string(getpid());
  note("start " + pid + " " + options);

  if (change_hotkey) {
    const char* reply = std::getenv("KAVREL_STANDIN_REPLY");
    const std::string text = reply ? reply : "";
    if (text == "CANCEL") return 1;
    if (text == "HANG") {
      while (true) pause();
    }
    std::printf("%s\n", text.c_str());
    return 0;
  }

  if (const char* ignore = std::getenv("KAVREL_STANDIN_IGNORE_TERM"); ignore && std::string(ignore) == "1") {
    signal(SIGTERM, SIG_IGN);
  }
  long lifetime_ms = -1;
  if (const char* life = std::getenv("KAVREL_STANDIN_LIFETIME_MS")) lifetime_ms = std::atol(life);
  const auto started = std::chrono::steady_clock::now();
  const std::filesystem::path signal_file = kavrel::get_search_toggle_signal_path();
  while (lifetime_ms < 0 ||
         std::chrono::steady_clock::now() - started < std::chrono::milliseconds(lifetime_ms)) {
    std::error_code ec;
    if (std::filesystem::exists(signal_file, ec)) {
      std::filesystem::remove(signal_file, ec);
      note("toggle " + pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
