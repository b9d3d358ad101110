// Speed of the tagger's own llama.cpp path against llama.cpp's llama-bench,
// built from the same pinned source, on the same model file with the same
// threads and batch sizes, in one run:
//   - prompt tokens per second: the tagger's real prompt through
//     tag_text_file, against llama-bench -p <the same token count>;
//   - generation tokens per second: unconstrained answers after that prompt,
//     against llama-bench -n at the same depth;
//   - the cost of the answer grammar on generation;
//   - load time and resident memory after the load (file-backed pages show
//     that the model is mapped, not copied).
// Wall-clock and CPU time are printed beside each other: on a busy machine
// the ratios mean little unless the CPU time shows the runs had the cores.
//
//   tagger_bench [--model FILE] [--threads N] [--gen N] [--reps N] [--llama-bench FILE]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bench/support/measure.h"
#include "tagger/llama_backend.h"
#include "tagger/tagger.h"

namespace {

using namespace kavrel;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string model = KAVREL_BENCH_MODEL;
  std::string llama_bench = KAVREL_LLAMA_BENCH;
  int threads = 4;
  int gen_tokens = 128;
  int reps = 3;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::Options args(argc, argv);
  for (std::string arg; args.next(arg);) {
    if (arg == "--model") o.model = args.value();
    else if (arg == "--threads") o.threads = std::stoi(args.value());
    else if (arg == "--gen") o.gen_tokens = std::stoi(args.value());
    else if (arg == "--reps") o.reps = args.number(1);
    else if (arg == "--llama-bench") o.llama_bench = args.value();
    else args.unknown();
  }
  return o;
}

using bench::median;
using bench::Stopwatch;

// kB values of this process's /proc status.
long status_kb(const std::string& field) { return bench::status_kb(0, field); }

// Passes every model through and keeps the statistics of the last completion.
class MeasuredBackend final : public ModelBackend {
 public:
  std::unique_ptr<TextModel> load_text_model(const TextModelSettings& s) override {
    auto settings = s;
    settings.threads = threads;
    auto model = inner_->load_text_model(settings);
    last = model.get();
    return model;
  }
  std::unique_ptr<VisionModel> load_vision_model(const VisionModelSettings& s) override {
    return inner_->load_vision_model(s);
  }
  int threads = 4;
  TextModel* last = nullptr;

 private:
  std::shared_ptr<ModelBackend> inner_ = make_llama_backend();
};

struct Run {
  double tokens_per_s = 0;
  int tokens = 0;
  double wall_s = 0;
  double cpu_s = 0;
};

// A document of ordinary prose; the tagger cuts it to text_truncate_chars.
std::string document() {
  std::string text;
  while (text.size() < 4000)
    text += "Invoice 2024-117 from Northwind Traders, 12 Harbour Road, Bristol. Payment of EUR 1,250.00 is due "
            "by 31 March 2025. Contact accounts@northwind.example or +44 117 496 0000 with questions. ";
  return text;
}

// Tags the document `reps` times; prompt or generation figures of each call.
Run measure(LLMTagger& tagger, MeasuredBackend& backend, int reps, bool prompt) {
  std::vector<double> rates;
  Run run;
  const Stopwatch watch;
  for (int i = 0; i < reps; ++i) {
    tagger.tag_text_file("/bench/invoice.txt", document());
    const CompletionStats s = backend.last->last_stats();
    const int tokens = prompt ? s.prompt_tokens : s.generated_tokens;
    const double ms = prompt ? s.prompt_ms : s.generation_ms;
    if (ms > 0) rates.push_back(tokens * 1000.0 / ms);
    run.tokens = tokens;
  }
  run.wall_s = watch.wall_s();
  run.cpu_s = watch.cpu_s();
  run.tokens_per_s = median(rates);
  return run;
}

struct Reference {
  double tokens_per_s = 0;
  double wall_s = 0;
  double cpu_s = 0;
};

// One llama-bench test, read from its JSON output.
Reference llama_bench(const Options& o, int n_prompt, int n_gen, int depth) {
  std::vector<std::string> args = {o.llama_bench, "-m", o.model, "-t", std::to_string(o.threads),
                                   "-b", "2048", "-ub", "512", "-lm", "mmap", "-r", std::to_string(o.reps),
                                   "-p", std::to_string(n_prompt), "-n", std::to_string(n_gen), "-d",
                                   std::to_string(depth), "-o", "json"};
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string json;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) json.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Reference r;
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("llama-bench failed (" + o.llama_bench + ")");
  for (const auto& test : nlohmann::json::parse(json)) r.tokens_per_s = test.at("avg_ts").get<double>();
  return r;
}

void row(const char* what, int tokens, const Run& ours, const Reference& ref) {
  std::printf("%-22s %7d %10.1f %12.1f %7.2f   %6.2f / %6.2f s   %6.2f / %6.2f s\n", what, tokens,
              ours.tokens_per_s, ref.tokens_per_s, ref.tokens_per_s > 0 ? ours.tokens_per_s / ref.tokens_per_s : 0,
              ours.wall_s, ours.cpu_s, ref.wall_s, ref.cpu_s);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    if (o.llama_bench.empty())
      throw std::runtime_error("no llama-bench: configure with -DKAVREL_BUILD_LLAMA_BENCH=ON or pass --llama-bench");
    spdlog::set_level(spdlog::level::warn);
    auto backend = std::make_shared<MeasuredBackend>();
    backend->threads = o.threads;

    const long rss_before = status_kb("VmRSS");
    const long file_before = status_kb("RssFile");
    const Stopwatch load;
    LLMTagger plain(backend, o.model, "", "", false, 0,
                    Config{{"max_tokens", o.gen_tokens}, {"constrained_answers", false}});
    const double load_wall = load.wall_s();
    const double load_cpu = load.cpu_s();
    if (!plain.is_loaded()) throw std::runtime_error("the model did not load: " + o.model);
    const long rss_after = status_kb("VmRSS");
    const long file_after = status_kb("RssFile");

    plain.tag_text_file("/bench/warm-up.txt", document());
    const Run prompt = measure(plain, *backend, o.reps, true);
    const Run gen = measure(plain, *backend, o.reps, false);
    LLMTagger constrained(backend, o.model, "", "", false, 0, Config::object());
    constrained.tag_text_file("/bench/warm-up.txt", document());
    const Run grammar = measure(constrained, *backend, o.reps, false);

    const Reference ref_prompt = llama_bench(o, prompt.tokens, 0, 0);
    const Reference ref_gen = llama_bench(o, 0, o.gen_tokens, prompt.tokens);

    std::printf("model %s, %d threads, batch 2048, ubatch 512, %d repetitions (medians)\n", o.model.c_str(),
                o.threads, o.reps);
    std::printf("load: %.1f ms wall, %.1f ms CPU; resident after load +%.1f MiB, of it file-backed +%.1f MiB\n\n",
                load_wall * 1e3, load_cpu * 1e3, (rss_after - rss_before) / 1024.0,
                (file_after - file_before) / 1024.0);
    std::printf("%-22s %7s %10s %12s %7s   %-17s   %-17s\n", "", "tokens", "tagger t/s", "llama-bench", "ratio",
                "tagger wall/CPU", "llama-bench wall/CPU");
    row("prompt", prompt.tokens, prompt, ref_prompt);
    row("generation", gen.tokens, gen, ref_gen);
    row("generation + grammar", grammar.tokens, grammar, ref_gen);
    std::printf("\ngrammar cost on generation: %.1f%% (goal: at most 10%%); goal for both ratios: at least 0.90\n",
                gen.tokens_per_s > 0 ? 100.0 * (1.0 - grammar.tokens_per_s / gen.tokens_per_s) : 0.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tagger_bench: %s\n", e.what());
    return 1;
  }
}
