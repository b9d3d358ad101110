#pragma once
// Console texts for the person who started the program: one whole line per
// write on standard output, flushed at once, so lines from several threads
// never interleave and a reader of the first line sees it immediately.

#include <cstdio>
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

}  // namespace kavrel
