#pragma once
// What every benchmark program measures with: wall and CPU time, medians,
// the kernel's per-process figures, and a reader of "--name value" options.
// Header only, so that each benchmark keeps linking only the library it measures.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system CPU seconds of `who` (RUSAGE_SELF, RUSAGE_CHILDREN).
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system CPU seconds of another process so far, from /proc/<pid>/stat.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the numbered fields follow it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Timing {
  double wall = 0, cpu = 0;
};

// Wall and CPU seconds of `run`, the CPU of `who`.
template <class F>
Timing timed(int who, F&& run) {
  const double cpu_start = cpu_seconds(who);
  const auto start = Clock::now();
  run();
  return {seconds_since(start), cpu_seconds(who) - cpu_start};
}

// Wall and CPU seconds of this process since it was made.
struct Stopwatch {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds(RUSAGE_SELF);
  double wall_s() const { return seconds_since(wall); }
  double cpu_s() const { return cpu_seconds(RUSAGE_SELF) - cpu; }
};

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM", "RssFile"); pid 0 is
// this process. -1 when the field is not there.
inline long status_kb(pid_t pid, std::string_view field) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// Walks "--name value" and "--flag" arguments; a name the program does not
// know, or one without its value, ends the run with std::invalid_argument.
class Options {
 public:
  Options(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // The next argument's name, or false after the last.
  bool next(std::string& name) {
    if (++i_ >= argc_) return false;
    name = argv_[i_];
    return true;
  }
  std::string value() {
    if (i_ + 1 >= argc_) throw std::invalid_argument(std::string(argv_[i_]) + " needs a value");
    return argv_[++i_];
  }
  int number(int at_least) { return std::max(at_least, std::stoi(value())); }
  [[noreturn]] void unknown() const {
    throw std::invalid_argument("unknown option " + std::string(argv_[i_]));
  }

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
};

}  // namespace kavrel::bench
