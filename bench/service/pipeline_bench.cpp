// Start-up scan cost of the indexing pipeline, first-time indexing speed and
// the service's idle memory.
//
//   pipeline_bench [FILES] [TOTAL_MB] [ROUNDS]   (defaults: 10000 files, 1000 MB, 3 rounds)
//
// 1. Writes FILES text files of mixed sizes (about TOTAL_MB in all) into a
//    temporary home and records them in the index with their real content
//    hash, then lets the service store their texts once. Then, ROUNDS times in
//    turn, times a once-through run of the service
//    (it finds every file unchanged: the walk, one MD5 pass over every byte
//    and one lookup per file) and `find DIR -type f -print0 | xargs -0
//    md5sum` over the same tree, which also reads every byte once. Both start
//    from a warm page cache. Reports wall and CPU time of each (the service's
//    CPU over all its threads, md5sum's over its processes), the medians and
//    the ratio of the medians; goal: at most 1.3.
// 2. Times first-time indexing of 1000 small files with a model that answers
//    at once, in files per second (wall and CPU).
// 3. With KAVRELCLI=<path to kavrelcli>: starts the service headless over the
//    tree of step 1 (models that do not load), waits until it is idle and
//    reports its resident memory (goal: under 60 MB).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#if __has_include("store/database.h")
#include "service/orchestrator.h"
#include "store/config_loader.h"
#include "store/database.h"
#else
#include "indexer/config_loader.h"
#include "indexer/database.h"
#include "indexer/orchestrator.h"
#endif
#include "bench/support/instant_backend.h"
#include "bench/support/measure.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kavrel::bench::Clock;
using kavrel::bench::InstantBackend;
using kavrel::bench::median;
using kavrel::bench::seconds_since;
using kavrel::bench::status_kb;
using kavrel::bench::timed;
using kavrel::bench::Timing;

namespace {

void write_config(const kavrel::test::TempHome& home, const fs::path& folder) {
  kavrel::Config config = kavrel::get_default_config();
  config["watched_folders"] = {folder.string()};
  config["file_extensions"] = {".txt"};
  config["max_file_size_mb"] = 1024;
  config["idle_unload_minutes"] = 0;
  config["model_path"] = (home.root() / "model.gguf").string();
  fs::create_directories(home.config_dir());
  std::ofstream(home.config_dir() / "config.json") << kavrel::format_config_text(config);
  std::ofstream(home.root() / "model.gguf") << "m";
}

// Sizes spread from 1 KiB to about 20 times the mean, most files small.
std::uintmax_t make_tree(const fs::path& root, int files, std::uintmax_t total_bytes) {
  std::mt19937 random(42);
  std::exponential_distribution<double> size_of(1.0);
  const double mean = static_cast<double>(total_bytes) / files;
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>('a' + random() % 26);
  std::uintmax_t written = 0;
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / fmt::format("d{:03}", i / 100);
    fs::create_directories(dir);
    auto size = static_cast<std::size_t>(std::max(1024.0, size_of(random) * mean));
    std::ofstream out(dir / fmt::format("f{:05}.txt", i), std::ios::binary);
    out << "file " << i << "\n";
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      out.write(block.data() + (i * 7919) % 1024,
                static_cast<std::streamsize>(std::min(n, block.size() - 1024)));
      left -= std::min(n, block.size() - 1024);
    }
    written += size;
  }
  return written;
}

// The service headless over the configured tree until it is idle (no CPU used
// for 5 s after its scan), then its resident memory.
void idle_memory(const kavrel::test::TempHome& home, const char* program) {
  // Model files of 1 MiB count as present (nothing is downloaded) and do not
  // load; the GPU decision is settled, so nothing waits for detection.
  kavrel::Config config = kavrel::load_config();
  for (const char* key : {"model_path", "vision_model_path", "vision_projector_path"}) {
    const fs::path path = home.root() / (std::string(key) + ".gguf");
    std::ofstream(path, std::ios::binary) << std::string(1048576, 'm');
    config[key] = path.string();
  }
  config["use_gpu"] = false;
  config["download_models"] = false;
  config["command_port"] = 20000 + getpid() % 20000;
  std::ofstream(home.config_dir() / "config.json") << kavrel::format_config_text(config);
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen((home.root() / "service.err").c_str(), "w", stderr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "r", stdin);
    execl(program, program, "--no-tray", static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto start = Clock::now();
  double last_cpu = -1;
  auto quiet_since = Clock::now();
  while (seconds_since(start) < 600) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu = kavrel::bench::process_cpu_seconds(pid);
    if (cpu != last_cpu) {
      last_cpu = cpu;
      quiet_since = Clock::now();
    } else if (seconds_since(quiet_since) >= 5 && seconds_since(start) >= 5) {
      break;
    }
  }
  fmt::print(
      "Idle service (models not loaded) after {:.0f} s: VmRSS {:.1f} MB, VmHWM {:.1f} MB, CPU {:.2f} s\n",
      seconds_since(start), status_kb(pid, "VmRSS") / 1024.0, status_kb(pid, "VmHWM") / 1024.0, last_cpu);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::uintmax_t total_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  spdlog::set_level(spdlog::level::warn);
  kavrel::test::TempHome home;
  // The service reads files only through its worker, which lives beside the
  // programs, not beside the benchmarks.
  if (!std::getenv("KAVREL_EXTRACT_WORKER")) home.set("KAVREL_EXTRACT_WORKER", KAVREL_EXTRACT_PATH);
  const fs::path tree = home.root() / "tree";
  write_config(home, tree);

  fmt::print("Writing {} files (~{} MB)...\n", files, total_mb);
  const auto bytes = make_tree(tree, files, total_mb * 1048576);
  std::fflush(stdout);

  {
    kavrel::FileDatabase db(kavrel::load_config());
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (!entry.is_regular_file()) continue;
      db.upsert_file(entry.path(), {{"summary", "pre-indexed"}},
                     kavrel::FileDatabase::_compute_file_hash(entry.path()));
    }
  }
  // One run untimed: the first finds every file's text missing (records
  // written as above have none) and stores it; the timed runs find nothing to do.
  {
    kavrel::FileIndexerOrchestrator orchestrator(std::make_shared<InstantBackend>());
    orchestrator.run_once();
  }
  std::system("sync");

  // Warm the page cache the same way for both readers, then time each in turn.
  std::system(
      fmt::format("find '{}' -type f -print0 | xargs -0 cat > /dev/null 2>&1", tree.string()).c_str());
  const double mb = static_cast<double>(bytes) / 1048576.0;
  std::vector<double> ours_wall, ours_cpu, md5_wall, md5_cpu;
  for (int round = 0; round < rounds; ++round) {
    const Timing ours = timed(RUSAGE_SELF, [&] {
      kavrel::FileIndexerOrchestrator orchestrator(std::make_shared<InstantBackend>());
      orchestrator.run_once();
      if (orchestrator.stats().skipped != files)
        fmt::print("warning: {} skipped of {}\n", orchestrator.stats().skipped.load(), files);
    });
    const Timing md5sum = timed(RUSAGE_CHILDREN, [&] {
      std::system(
          fmt::format("find '{}' -type f -print0 | xargs -0 md5sum > /dev/null", tree.string()).c_str());
    });
    fmt::print(
        "Round {}: unchanged scan {:.2f} s wall, {:.2f} s CPU; md5sum {:.2f} s wall, {:.2f} s CPU; ratio "
        "{:.2f}\n",
        round + 1, ours.wall, ours.cpu, md5sum.wall, md5sum.cpu, ours.wall / md5sum.wall);
    ours_wall.push_back(ours.wall);
    ours_cpu.push_back(ours.cpu);
    md5_wall.push_back(md5sum.wall);
    md5_cpu.push_back(md5sum.cpu);
  }
  fmt::print(
      "Unchanged scan of {} files, {:.0f} MB (median of {}): {:.2f} s wall ({:.0f} MB/s), {:.2f} s CPU; "
      "md5sum: {:.2f} s wall, {:.2f} s CPU; ratio {:.2f} wall, {:.2f} CPU (goal: at most 1.3)\n",
      files, mb, rounds, median(ours_wall), mb / median(ours_wall), median(ours_cpu), median(md5_wall),
      median(md5_cpu), median(ours_wall) / median(md5_wall), median(ours_cpu) / median(md5_cpu));
  std::fflush(stdout);

  if (const char* program = std::getenv("KAVRELCLI")) idle_memory(home, program);

  // First-time indexing with a model that answers at once.
  const fs::path small = home.root() / "small";
  fs::create_directories(small);
  for (int i = 0; i < 1000; ++i)
    std::ofstream(small / fmt::format("s{:04}.txt", i))
        << "Small note number " << i << " about nothing much.\n";
  fs::remove(home.config_dir() / "config.json");
  write_config(home, small);
  std::int64_t processed = 0;
  const Timing first = timed(RUSAGE_SELF, [&] {
    kavrel::FileIndexerOrchestrator orchestrator(std::make_shared<InstantBackend>());
    orchestrator.run_once();
    processed = orchestrator.stats().processed;
  });
  fmt::print(
      "First-time indexing: {} files in {:.2f} s wall, {:.2f} s CPU = {:.0f} files/s ({:.0f} per CPU "
      "second)\n",
      processed, first.wall, first.cpu, static_cast<double>(processed) / first.wall,
      static_cast<double>(processed) / first.cpu);
  return 0;
}
