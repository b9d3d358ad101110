#pragma once
// Console texts for the person who started the program: one whole line per
// write on standard output, flushed at once, so lines from several threads
// never interleave and a reader of the first line sees it immediately.
//
// Questions at the console and the interrupt that may come instead of an
// answer are handled here too, so that every question ends the same way.

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace kavrel {

inline void say_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  say_line(fmt::format(format, std::forward<Args>(args)...));
}

// What the console shows when the user interrupts the program.
inline constexpr const char* INTERRUPTED_BY_USER = "\nInterrupted by user";

// Until a thread of the program waits for them itself, an interrupt or
// terminate signal prints INTERRUPTED_BY_USER and ends the process with
// status 0 at once. Installed first thing in main.
void end_process_on_interrupt();

// Prints `prompt` (no line break) and reads one line from standard input.
// Absent when an interrupt or terminate signal came before the answer,
// whether or not the calling thread blocks those signals (the signal is then
// consumed). End of input reads as an empty answer.
std::optional<std::string> ask_console_question(const std::string& prompt);

}  // namespace kavrel
