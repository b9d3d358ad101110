// PDF text extraction against MuPDF's own `mutool draw -F txt` on the same
// file in the same run, and OCR time per 150 dpi page with the thread's
// engines reused and with fresh engines per picture.
//
// OpenMP: with OMP_THREAD_LIMIT unset, OCR runs Tesseract single-threaded;
// to see Tesseract with its own threads, run with OMP_THREAD_LIMIT=64 (a
// user's explicit value is respected), and OMP_THREAD_LIMIT=1 for the
// command-line program's recommended setting.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "extract/ocr.h"
#include "extract/ocr_fixtures.h"
#include "extract/pdf_reader.h"

extern char** environ;

namespace kavrel {
namespace {

constexpr int kPages = 45;

// A 45-page text document like a long report (about 40 lines per page).
const std::filesystem::path& report_pdf() {
  static test::TempDir dir;
  static const std::filesystem::path path = [] {
    std::vector<test::PdfPageSpec> pages;
    for (int p = 1; p <= kPages; ++p) {
      test::PdfPageSpec page;
      for (int l = 0; l < 45; ++l) {
        page.lines.push_back("Section " + std::to_string(p) + "." + std::to_string(l) +
                             " revenue, costs and the outlook for the coming quarter in detail");
      }
      pages.push_back(page);
    }
    const auto file = dir / "report.pdf";
    test::write_pdf(file, pages);
    return file;
  }();
  return path;
}

// A Letter page of print as the PDF reader hands it to OCR: 150 dpi, 1275 x 1650.
const RgbImage& page_picture() {
  static const RgbImage page = [] {
    std::string text;
    for (int l = 0; l < 30; ++l) {
      text += "Line " + std::to_string(l + 1) + " of the scanned contract between the parties named above\n";
    }
    RgbImage ink = test::text_picture(text, 150, 40);
    RgbImage sheet{1275, 1650, std::vector<std::uint8_t>(1275u * 1650u * 3u, 255)};
    for (int y = 0; y < std::min(ink.height, sheet.height); ++y) {
      const int w = std::min(ink.width, sheet.width);
      std::copy_n(&ink.pixels[static_cast<size_t>(y) * ink.width * 3], w * 3,
                  &sheet.pixels[static_cast<size_t>(y) * sheet.width * 3]);
    }
    return sheet;
  }();
  return page;
}

void BM_PdfText_Kavrel(benchmark::State& state) {
  const auto& path = report_pdf();
  size_t chars = 0;
  for (auto _ : state) {
    const std::string text = _extract_pdf(path, std::numeric_limits<std::size_t>::max());
    chars = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes_out"] = static_cast<double>(chars);
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPages, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdfText_Kavrel)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The reference: MuPDF's own text extraction program on the same file,
// process start included as a user would see it; mutool's stderr notes
// ("ICC support is not available") go to the terminal.
void BM_PdfText_Mutool(benchmark::State& state) {
  const std::string path = report_pdf().string();
  std::vector<std::string> args = {"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double child_cpu_seconds = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "mutool", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("mutool (package mupdf-tools) is not installed");
      return;
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    child_cpu_seconds += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("mutool failed");
      return;
    }
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPages, benchmark::Counter::kIsRate);
  // The child's own CPU time: a fairer comparison than wall time on a busy machine.
  state.counters["child_cpu_ms"] = child_cpu_seconds * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PdfText_Mutool)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The indexing worker's case: its engines stay loaded between pictures.
void BM_OcrPage_EngineReused(benchmark::State& state) {
  const RgbImage& page = page_picture();
  // The first call loads the engines outside the timing.
  const std::size_t chars = _ocr_image(page).size();
  if (chars == 0) {
    state.SkipWithError("the page picture was not read");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(_ocr_image(page));
  state.counters["chars"] = static_cast<double>(chars);
}
BENCHMARK(BM_OcrPage_EngineReused)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Engines belong to the calling thread, so a new thread per picture means
// loading both engines for every picture.
void BM_OcrPage_FreshEngine(benchmark::State& state) {
  const RgbImage& page = page_picture();
  for (auto _ : state) {
    std::string text;
    std::thread([&] { text = _ocr_image(page); }).join();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_OcrPage_FreshEngine)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace kavrel

BENCHMARK_MAIN();
