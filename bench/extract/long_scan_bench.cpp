// A long scanned PDF through the confined worker under a deadline: how long
// the call takes, how many pages the reading got through, and how many words
// of the whole text were kept (with --full, also a reading without deadline
// for the words of the whole document).
//
//   long_scan_bench [--pages 40] [--deadline 30] [--ocr-cap 50] [--full] [--keep FILE.pdf]
//
// Each page is a Letter page of 30 lines of print, kept as a picture (no
// text layer), with its number in its first line, so every page goes to OCR.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/measure.h"
#include "extract/extraction_worker.h"
#include "extract/extractor.h"
#include "extract/ocr_fixtures.h"

namespace {

kavrel::RgbImage scanned_page(int number) {
  std::string text;
  for (int line = 0; line < 30; ++line)
    text += fmt::format("Page {} line {} of the scanned contract between the parties named above\n", number,
                        line + 1);
  return kavrel::test::text_picture(text, 150, 40);
}

void run(const std::filesystem::path& pdf, int pages, long deadline_s, std::size_t ocr_cap) {
  kavrel::WorkerLimits limits;
  limits.deadline = std::chrono::seconds(deadline_s);
  kavrel::ExtractionWorker worker(KAVREL_EXTRACT_PATH, limits);
  kavrel::ExtractionLimits budgets;  // the defaults of config.json
  budgets.max_chars = 3000;
  budgets.max_content_chars = kavrel::DEFAULT_MAX_CONTENT_CHARS;
  budgets.max_ocr_pages = ocr_cap;
  const kavrel::bench::Stopwatch watch;
  const kavrel::Extraction out = worker.extract(kavrel::DocumentFile(pdf), budgets);
  const double seconds = kavrel::bench::seconds_since(watch.wall);
  std::cout << fmt::format(
      "deadline {:>4} s: {:6.1f} s, pages read {}/{}, whole-text words {}, model-text words {}, {}\n", deadline_s,
      seconds, out.pages.read, pages, kavrel::count_words(out.content), kavrel::count_words(out.text),
      !out.failure.empty() ? "FAILED: " + out.failure
                           : (out.ended_early.empty() ? std::string("read to the end")
                                                      : "ended early: " + out.ended_early));
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 40;
  long deadline = 30;
  std::size_t ocr_cap = 50;
  bool full = false;
  std::filesystem::path keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--pages" && has_value) {
      pages = std::atoi(argv[++i]);
    } else if (arg == "--deadline" && has_value) {
      deadline = std::atol(argv[++i]);
    } else if (arg == "--ocr-cap" && has_value) {
      ocr_cap = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--keep" && has_value) {
      keep = argv[++i];
    } else if (arg == "--full") {
      full = true;
    } else {
      std::cerr << "usage: long_scan_bench [--pages N] [--deadline S] [--ocr-cap N] [--full] [--keep FILE.pdf]\n";
      return 2;
    }
  }
  kavrel::test::TempDir dir;
  const std::filesystem::path pdf = keep.empty() ? dir / "scan.pdf" : keep;
  std::vector<kavrel::test::PdfPageSpec> specs;
  for (int number = 1; number <= pages; ++number) {
    kavrel::test::PdfPageSpec page;
    page.flate_picture = scanned_page(number);
    specs.push_back(std::move(page));
  }
  kavrel::test::write_pdf(pdf, specs);
  std::cout << fmt::format("{} scanned pages, OCR cap {}\n", pages, ocr_cap);
  run(pdf, pages, deadline, ocr_cap);
  if (full) run(pdf, pages, 3600, ocr_cap);
  return 0;
}
