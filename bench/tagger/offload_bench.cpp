// Tokens per second of one text model with its layers on the CPU against the
// same model with layers offloaded through llama.cpp's Vulkan backend, both
// in one run with the same prompt, threads and greedy decoding. On Mesa's
// software device (--software-device) the offloaded run is expected to be
// slower: the figure shows the path works, not that it pays. Wall-clock and
// CPU time of this process stand beside each other (a software device
// computes on this process's own threads, so its CPU time shows up there).
//
//   offload_bench [--model FILE] [--threads N] [--gpu-layers N] [--prompt N]
//                 [--gen N] [--reps N] [--software-device]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/support/measure.h"
#include "tagger/llama_backend.h"

namespace {

using namespace kavrel;

struct Options {
  std::string model = KAVREL_BENCH_MODEL;
  int threads = 2;
  int gpu_layers = 1000;  // all of them
  int prompt_words = 200;
  int gen_tokens = 128;
  int reps = 3;
  bool software_device = false;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::Options args(argc, argv);
  for (std::string arg; args.next(arg);) {
    if (arg == "--model")
      o.model = args.value();
    else if (arg == "--threads")
      o.threads = std::stoi(args.value());
    else if (arg == "--gpu-layers")
      o.gpu_layers = std::stoi(args.value());
    else if (arg == "--prompt")
      o.prompt_words = args.number(1);
    else if (arg == "--gen")
      o.gen_tokens = args.number(1);
    else if (arg == "--reps")
      o.reps = args.number(1);
    else if (arg == "--software-device")
      o.software_device = true;
    else
      args.unknown();
  }
  return o;
}

struct Side {
  double prompt_tps = 0;
  double gen_tps = 0;
  int prompt_tokens = 0;
  int gen_tokens = 0;
  double wall_s = 0;
  double cpu_s = 0;
  std::string answer;
};

std::string prompt_text(int words) {
  static const char* const kWords[] = {"Once",  "upon",   "a",    "time",  "there", "was",
                                       "a",     "little", "girl", "named", "Lily",  "who",
                                       "loved", "to",     "play", "in",    "the",   "park."};
  std::string text;
  for (int i = 0; i < words; ++i) text += std::string(i ? " " : "") + kWords[i % std::size(kWords)];
  return text;
}

Side run(const Options& o, int gpu_layers) {
  TextModelSettings s;
  s.model_path = o.model;
  s.threads = o.threads;
  s.gpu_layers = gpu_layers;
  s.context_size = std::max(512, o.prompt_words * 4 + o.gen_tokens + 16);
  auto model = make_llama_backend()->load_text_model(s);
  CompletionSettings c;
  c.max_tokens = o.gen_tokens;
  c.temperature = 0.0f;
  const std::string prompt = prompt_text(o.prompt_words);
  Side side;
  side.answer = model->complete(prompt, c);  // warm-up: pipelines and caches
  std::vector<double> prompt_rates, gen_rates;
  const bench::Stopwatch watch;
  for (int i = 0; i < o.reps; ++i) {
    model->complete(prompt, c);
    const CompletionStats st = model->last_stats();
    if (st.prompt_ms > 0) prompt_rates.push_back(st.prompt_tokens * 1000.0 / st.prompt_ms);
    if (st.generation_ms > 0) gen_rates.push_back(st.generated_tokens * 1000.0 / st.generation_ms);
    side.prompt_tokens = st.prompt_tokens;
    side.gen_tokens = st.generated_tokens;
  }
  side.wall_s = watch.wall_s();
  side.cpu_s = watch.cpu_s();
  side.prompt_tps = bench::median(prompt_rates);
  side.gen_tps = bench::median(gen_rates);
  return side;
}

void row(const char* what, int tokens, double cpu_tps, double offload_tps) {
  std::printf("%-12s %7d %12.1f %14.1f %8.2f\n", what, tokens, cpu_tps, offload_tps,
              cpu_tps > 0 ? offload_tps / cpu_tps : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    if (o.software_device) {
      // Before llama.cpp first looks for devices: lavapipe alone, and visible to
      // llama.cpp, which passes over CPU-type devices unless told otherwise.
      setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
      setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    }
    // The placement lines say where the layers went; nothing else.
    spdlog::set_level(spdlog::level::info);
    spdlog::set_pattern("%v");
    const Side cpu = run(o, 0);
    const Side offload = run(o, o.gpu_layers);

    std::printf("\nmodel %s, %d threads, %d repetitions (medians), greedy decoding\n", o.model.c_str(),
                o.threads, o.reps);
    std::printf("%-12s %7s %12s %14s %8s\n", "", "tokens", "CPU t/s", "offload t/s", "ratio");
    row("prompt", cpu.prompt_tokens, cpu.prompt_tps, offload.prompt_tps);
    row("generation", cpu.gen_tokens, cpu.gen_tps, offload.gen_tps);
    std::printf("wall / CPU seconds of the measured calls: CPU %.2f / %.2f s, offload %.2f / %.2f s\n",
                cpu.wall_s, cpu.cpu_s, offload.wall_s, offload.cpu_s);
    std::printf("same answer on both: %s\n", cpu.answer == offload.answer ? "yes" : "NO");
    return cpu.answer == offload.answer ? 0 : 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "offload_bench: %s\n", e.what());
    return 1;
  }
}
