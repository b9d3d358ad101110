// Which picture decoder the extraction worker should carry: libvips (as
// shipped, and with shrink-on-load), Qt's image readers or Leptonica's, on one
// generated corpus. Each decode runs in a fresh child process, so its peak
// memory is its own; the child's address space is capped so that a decoder
// which does not refuse the bomb fails instead of taking the machine.
//   picture_decoder_bench [--corpus DIR] [--small] [--repeat N]
//                         [--decoders vips,vips-shrink,qt,leptonica] [--tasks vision,full,unguarded]
// Prints a Markdown table: time and CPU to the result (median of N), peak
// resident memory above the started library, and for the vision square the
// mean difference per channel value from the shipped decoder's square.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/measure.h"
#include "picture_corpus.h"
#include "picture_decoders.h"

namespace kavrel::bench {
namespace {

// 4 x 2^30 bytes, or 4 GiB. The ull suffix makes the shift happen in 64 bits; a plain int would
// overflow.
constexpr rlim_t kChildAddressSpace = 4ull << 30;
// CPU time, not wall time, summed over the child's threads and all its repeats. A child that uses
// it up is ended by a signal and gets a "crashed" row.
constexpr rlim_t kChildCpuSeconds = 120;

// Tabs and newlines separate the fields and end the line the child prints, so a message must not
// contain them. "bad header\n" comes out as "bad header".
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\t', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void write_ppm(const std::string& path, const Picture& picture) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << picture.width << ' ' << picture.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(picture.rgb.data()),
            static_cast<std::streamsize>(picture.rgb.size()));
}

// Reads back what write_ppm wrote. False means the file is missing, has another format, or holds a
// different number of bytes than width x height x 3, as a half-written one would.
bool read_ppm(const std::string& path, Picture& picture) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int depth = 0;
  if (!(in >> magic >> picture.width >> picture.height >> depth) || magic != "P6") return false;
  // Takes the single newline after the depth, which >> leaves behind. Skipping whitespace in
  // general would also eat leading pixel bytes that happen to have such values.
  in.get();
  picture.rgb.assign(std::istreambuf_iterator<char>(in), {});
  return picture.rgb.size() == static_cast<std::size_t>(picture.width) * picture.height * 3;
}

// The child: start the library, then decode the file `repeat` times. One line
// on standard output: result, median wall ms, median CPU ms, warnings, message.
int child(const Decoder& decoder, Task task, const std::string& file, int repeat, const std::string& raster) {
  decoder.start();
  // The file name "-" asks for the library start alone. The parent uses the peak memory of such a
  // run as the baseline for its decoder.
  if (file == "-") {
    std::cout << "started\t0\t0\t0\t\n";
    return 0;
  }
  // The file is loaded before the clock starts, so disk time stays out of the timings.
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<double> wall, cpu;
  Picture picture;
  std::string result = "ok", message;
  // Stops at the first failure. Its time is still recorded, so the medians of a refused picture
  // show how long the refusal took.
  for (int i = 0; i < repeat && result == "ok"; ++i) {
    // RUSAGE_SELF counts every thread: libvips decodes on several.
    const Timing timing = timed(RUSAGE_SELF, [&] {
      try {
        picture = decoder.decode(bytes, task);
      } catch (const Refused& e) {
        // A refusal is kept apart from other exceptions, so the table can tell a picture the
        // decoder turned down from one it failed on.
        result = "refused", message = e.what();
      } catch (const std::exception& e) {
        result = "error", message = e.what();
      }
    });
    wall.push_back(timing.wall * 1e3);
    cpu.push_back(timing.cpu * 1e3);
  }
  if (result == "ok" && picture.warnings) result = "ok, warned";
  // Covers both "ok" and "ok, warned". After a failure no raster is written, and the parent then
  // prints "-" for the difference.
  if (result.starts_with("ok")) write_ppm(raster, picture);
  // Five fields with four tabs, for example ok, 12.3, 40.1, 0 and an empty message. run_child
  // reads them in this order, so both sides must change together.
  std::cout << result << '\t' << median(wall) << '\t' << median(cpu) << '\t' << picture.warnings << '\t'
            << one_line(message) << '\n';
  return 0;
}

// What the parent knows about one child: the fields it printed, and its peak resident memory,
// which Linux reports in KiB.
struct Run {
  std::string result, message;
  double wall_ms = 0, cpu_ms = 0;
  long peak_kib = 0;
};

// Runs one decode job in a new process. It forks, starts this same program again in child mode,
// collects its standard output through a pipe and then reaps it. A child that dies does not end
// the parent; it comes back as a Run with the result "crashed".
Run run_child(const std::string& self, const std::string& decoder, const std::string& task,
              const std::string& file, int repeat, const std::string& raster) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    // Decoders print their complaints (libjpeg's "Premature end") on standard error.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // Soft and hard limits are equal, so a decoder cannot raise its own soft limit later. Both
    // stay in force across execl.
    const rlimit space{kChildAddressSpace, kChildAddressSpace}, cpu{kChildCpuSeconds, kChildCpuSeconds};
    setrlimit(RLIMIT_AS, &space);
    setrlimit(RLIMIT_CPU, &cpu);
    const std::string count = std::to_string(repeat);
    // Seven arguments including the program name, which is the count main checks for. An empty
    // raster path still counts as one.
    execl(self.c_str(), self.c_str(), "--child", decoder.c_str(), task.c_str(), file.c_str(), count.c_str(),
          raster.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit leaves the output buffers copied from the parent
    // unflushed, so no report text is printed twice.
    _exit(127);
  }
  // The parent has to give up its copy of the write end, or the read loop would never see the end
  // of the output.
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  // Reads to the end before waiting; a child blocked on a full pipe could otherwise never exit.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, whereas RUSAGE_CHILDREN would report the largest peak
  // of all children so far.
  wait4(pid, &status, 0, &usage);
  Run run;
  run.peak_kib = usage.ru_maxrss;
  std::istringstream line(output);
  std::string wall, cpu, warnings;
  // A result counts only after a normal exit with code 0 and four complete fields. The message is
  // read separately because it may be empty.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::getline(line, run.result, '\t') &&
      std::getline(line, wall, '\t') && std::getline(line, cpu, '\t') && std::getline(line, warnings, '\t')) {
    std::getline(line, run.message);
    run.wall_ms = std::atof(wall.c_str());
    run.cpu_ms = std::atof(cpu.c_str());
  } else {
    run.result = "crashed";
    run.message = WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                                      : "exit " + std::to_string(WEXITSTATUS(status));
  }
  return run;
}

// Averages the absolute difference over all channel values: the pixels 10, 20, 30 and 13, 20, 24
// give (3 + 0 + 6) / 3 = 3. A real mean cannot be negative, so -1 stands for "not comparable": a
// raster that is missing or empty, or sizes that differ.
double mean_difference(const std::string& a, const std::string& b) {
  Picture x, y;
  if (!read_ppm(a, x) || !read_ppm(b, y) || x.width != y.width || x.height != y.height) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < x.rgb.size(); ++i) sum += std::abs(int{x.rgb[i]} - int{y.rgb[i]});
  return x.rgb.empty() ? -1 : sum / static_cast<double>(x.rgb.size());
}

// Empty parts are dropped, so "vips,,qt," gives vips and qt.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string fixed(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Checks the options, makes the corpus, measures each decoder's bare start, then runs each task on
// each picture with each decoder and prints a row per child.
int parent(int argc, char** argv) {
  std::filesystem::path corpus = std::filesystem::temp_directory_path() / "kavrel-picture-corpus";
  bool small = false;
  int repeat = 5;
  std::vector<std::string> names = {"vips", "vips-shrink", "qt", "leptonica"};
  std::vector<std::string> tasks = {"vision", "full", "unguarded"};
  Options options(argc, argv);
  for (std::string name; options.next(name);) {
    if (name == "--corpus")
      corpus = options.value();
    else if (name == "--small")
      small = true;
    else if (name == "--repeat")
      repeat = options.number(1);
    else if (name == "--decoders")
      names = split(options.value());
    else if (name == "--tasks")
      tasks = split(options.value());
    else
      options.unknown();
  }
  // Checked before the corpus is generated, so a mistyped name fails at once.
  for (const auto& name : names)
    if (!find_decoder(name)) {
      std::cerr << "unknown decoder " << name << '\n';
      return 2;
    }
  // Small pictures need a folder of their own: make_corpus keeps files that exist by name, and a
  // shared folder would mix the two sizes.
  if (small) corpus += "-small";
  const auto pictures = make_corpus(corpus, small);
  const auto rasters = corpus / "rasters";
  std::filesystem::create_directories(rasters);
  // Linux's link to the running program, which works whatever the current directory or argv[0] is.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");

  std::cout << "# Picture decoders\n\nCorpus " << corpus.string() << ", " << repeat
            << " decodes per child (median), child address space capped at " << (kChildAddressSpace >> 30)
            << " GiB.\n\n";
  for (const auto& picture : pictures)
    std::cout << "- `" << picture.name << "` (" << std::filesystem::file_size(corpus / picture.name)
              << " bytes): " << picture.what << '\n';
  std::cout << "\n| decoder | start ms | RSS after start MB |\n|---|---|---|\n";
  std::map<std::string, long> started_kib;
  for (const auto& name : names) {
    const auto start = Clock::now();
    const Run run = run_child(self, name, "vision", "-", 1, "");
    started_kib[name] = run.peak_kib;
    std::cout << "| " << name << " | " << fixed(seconds_since(start) * 1e3, 0) << " (process included) | "
              << fixed(run.peak_kib / 1024.0, 1) << " |\n";
  }
  for (const auto& task : tasks) {
    const char* title = task == "vision" ? "Vision square (336 px)"
                        : task == "full" ? "Whole picture (OCR input)"
                                         : "Whole picture, our size check left out (the library's own guard)";
    std::cout << "\n## " << title
              << "\n\n| picture | decoder | result | wall ms | CPU ms | peak MB over start |"
              << (task == "vision" ? " mean diff vs vips |" : "") << " message |\n|---|---|---|---|---|---|"
              << (task == "vision" ? "---|" : "") << "---|\n";
    for (const auto& picture : pictures)
      for (const auto& name : names) {
        if (task != "vision" && name == "vips-shrink") continue;  // the same decode as vips
        // The unguarded task concerns only the two pictures with oversized dimensions.
        if (task == "unguarded" && picture.name != "huge.jpg" && picture.name != "bomb.png") continue;
        const std::string raster = (rasters / (name + "-" + task + "-" + picture.name + ".ppm")).string();
        // Removes the raster of an earlier run, so that a decode that fails now is not compared
        // through old pixels.
        std::filesystem::remove(raster);
        const Run run = run_child(self, name, task, (corpus / picture.name).string(), repeat, raster);
        std::cout << "| " << picture.name << " | " << name << " | " << run.result << " | "
                  << fixed(run.wall_ms, 1) << " | " << fixed(run.cpu_ms, 1) << " | "
                  << fixed(std::max(0L, run.peak_kib - started_kib[name]) / 1024.0, 1) << " |";
        if (task == "vision") {
          // The reference raster comes from the vips run on the same picture, so vips has to stand
          // before the others in the decoder list.
          const double diff =
              name == "vips"
                  ? 0
                  : mean_difference(raster, (rasters / ("vips-vision-" + picture.name + ".ppm")).string());
          std::cout << ' ' << (diff < 0 ? "-" : fixed(diff, 2)) << " |";
        }
        // The flush shows each row as soon as it is measured and keeps the finished rows if a
        // later step ends the program.
        std::cout << ' ' << run.message << " |\n" << std::flush;
      }
  }
  return 0;
}

}  // namespace
}  // namespace kavrel::bench

int main(int argc, char** argv) {
  using namespace kavrel::bench;
  // Child mode is recognised before any option parsing, by the exact argument list run_child
  // passes.
  if (argc == 7 && std::string(argv[1]) == "--child") {
    const Decoder* decoder = find_decoder(argv[2]);
    if (!decoder) return 2;
    const std::string task = argv[3];
    return child(*decoder,
                 task == "full"        ? Task::full
                 : task == "unguarded" ? Task::unguarded
                                       : Task::vision,
                 argv[4], std::atoi(argv[5]), argv[6]);
  }
  try {
    return parent(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "picture_decoder_bench: " << e.what() << '\n';
    return 1;
  }
}
