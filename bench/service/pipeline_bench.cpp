// Start-up scan cost of the indexing pipeline.
//
//   pipeline_bench [FILES] [TOTAL_MB]     (defaults: 10000 files, 1000 MB)
//
// 1. Writes FILES text files of mixed sizes (about TOTAL_MB in all) into a
//    temporary home, records them in the index with their real content hash,
//    then times a once-through run, which finds every file unchanged: the cost
//    is the walk plus one MD5 pass over every byte. The same tree is then read
//    by `find DIR -type f -print0 | xargs -0 md5sum`, which also reads every
//    byte once; the report gives both and their ratio.
// 2. Times first-time indexing of 1000 small files with a model that answers
//    at once, in files per second.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "service/orchestrator.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class InstantBackend : public kavrel::ModelBackend {
 public:
  std::unique_ptr<kavrel::TextModel> load_text_model(const kavrel::TextModelSettings&) override {
    struct Model : kavrel::TextModel {
      std::string complete(const std::string&, const kavrel::CompletionSettings&) override {
        return R"({"summary": "benchmark file", "document_type": "notes", "tags": ["bench"]})";
      }
    };
    return std::make_unique<Model>();
  }
  std::unique_ptr<kavrel::VisionModel> load_vision_model(const kavrel::VisionModelSettings&) override {
    throw kavrel::ModelError("no vision model in the benchmark");
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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
      out.write(block.data() + (i * 7919) % 1024, static_cast<std::streamsize>(std::min(n, block.size() - 1024)));
      left -= std::min(n, block.size() - 1024);
    }
    written += size;
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::uintmax_t total_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  spdlog::set_level(spdlog::level::warn);
  kavrel::test::TempHome home;
  const fs::path tree = home.root() / "tree";
  write_config(home, tree);

  fmt::print("Writing {} files (~{} MB)...\n", files, total_mb);
  const auto bytes = make_tree(tree, files, total_mb * 1048576);
  std::fflush(stdout);

  {
    kavrel::FileDatabase db(kavrel::load_config());
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (!entry.is_regular_file()) continue;
      db.upsert_file(entry.path(), {{"summary", "pre-indexed"}}, kavrel::FileDatabase::_compute_file_hash(entry.path()));
    }
  }
  std::system("sync");

  // Warm the page cache the same way for both readers, then time each.
  std::system(fmt::format("cat $(find '{}' -type f) > /dev/null 2>&1", tree.string()).c_str());
  auto start = Clock::now();
  {
    kavrel::FileIndexerOrchestrator orchestrator(std::make_shared<InstantBackend>());
    orchestrator.run_once();
    if (orchestrator.stats().skipped != files) fmt::print("warning: {} skipped of {}\n", orchestrator.stats().skipped.load(), files);
  }
  const double ours = seconds_since(start);
  start = Clock::now();
  std::system(fmt::format("find '{}' -type f -print0 | xargs -0 md5sum > /dev/null", tree.string()).c_str());
  const double md5sum = seconds_since(start);
  fmt::print("Unchanged scan of {} files, {:.0f} MB: {:.2f} s ({:.0f} MB/s); md5sum: {:.2f} s; ratio {:.2f}\n", files,
             bytes / 1048576.0, ours, bytes / 1048576.0 / ours, md5sum, ours / md5sum);

  // First-time indexing with a model that answers at once.
  const fs::path small = home.root() / "small";
  fs::create_directories(small);
  for (int i = 0; i < 1000; ++i)
    std::ofstream(small / fmt::format("s{:04}.txt", i)) << "Small note number " << i << " about nothing much.\n";
  fs::remove(home.config_dir() / "config.json");
  write_config(home, small);
  start = Clock::now();
  kavrel::FileIndexerOrchestrator orchestrator(std::make_shared<InstantBackend>());
  orchestrator.run_once();
  const double first = seconds_since(start);
  fmt::print("First-time indexing: {} files in {:.2f} s = {:.0f} files/s\n", orchestrator.stats().processed.load(), first,
             orchestrator.stats().processed / first);
  return 0;
}
