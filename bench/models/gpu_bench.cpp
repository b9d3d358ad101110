// Reading a model's GGUF header for offload sizing: the key/value block of a
// real model carries vocabulary arrays of a few hundred thousand strings.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "models/gpu_utils.h"

namespace fs = std::filesystem;

namespace {

// Copies the integer as it lies in memory, so the file is little-endian only on a little-endian
// host.
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// A length prefix and no terminator: "phi3" takes 8 bytes for the length 4, then 4 characters.
std::string str(const std::string& s) { return le64(s.size()) + s; }

// A header shaped like a 200,000-token model's: tokens, merges, scores.
fs::path write_model_header(int tokens) {
  // The element count is written before the elements, so the loop below must append exactly that
  // many to each array.
  std::string token_array = le32(8) + le64(static_cast<std::uint64_t>(tokens));
  std::string merge_array = le32(8) + le64(static_cast<std::uint64_t>(tokens));
  std::string score_array = le32(6) + le64(static_cast<std::uint64_t>(tokens));
  for (int i = 0; i < tokens; ++i) {
    token_array += str("tok" + std::to_string(i));
    merge_array += str("t" + std::to_string(i) + " k" + std::to_string(i));
    score_array += le32(0);
  }
  // The final 5 is the number of key/value pairs and must match the five entries appended below.
  std::string out = "GGUF" + le32(3) + le64(200) + le64(5);
  out += str("general.architecture") + le32(8) + str("phi3");
  out += str("tokenizer.ggml.tokens") + le32(9) + token_array;
  out += str("tokenizer.ggml.merges") + le32(9) + merge_array;
  out += str("tokenizer.ggml.scores") + le32(9) + score_array;
  // Placed last, so a reader going through the pairs in order must pass all three arrays to reach
  // it.
  out += str("phi3.block_count") + le32(4) + le32(32);
  const fs::path path = fs::temp_directory_path() / ("kavrel-bench-" + std::to_string(getpid()) + ".gguf");
  // The temporary stream closes at the end of this statement, so the data is flushed before the
  // path is returned.
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
  return path;
}

void BM_GgufLayerAndSize(benchmark::State& state) {
  const fs::path path = write_model_header(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kavrel::gguf_layer_and_size(path));
  // Throughput counts the whole file per iteration, however much of it the call reads.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(path)));
  fs::remove(path);
}
BENCHMARK(BM_GgufLayerAndSize)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
