// kavrel-extract FILE [MAX_CHARS]: prints the text the service's extraction
// gives for FILE, then its attributes record as one line of JSON. The file
// is read by a confined worker process exactly as the service reads it (the
// same limits, the same failures); a file the worker cannot read prints
// "Could not read this file: {reason}" on standard error and exits with 3.
// Log lines (DEBUG included) go to standard error.
//
// kavrel-extract --worker MEMORY_MB DEADLINE_S LOG_LEVEL is that worker;
// the service starts it.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "extract/extraction_worker.h"
#include "extract/extractor.h"
#include "common/logging.h"

int main(int argc, char** argv) {
  if (const auto limits = kavrel::parse_worker_arguments(argc, argv)) {
    kavrel::setup_logging();
    return kavrel::run_extraction_worker(STDIN_FILENO, *limits);
  }
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: kavrel-extract FILE [MAX_CHARS]\n";
    return 2;
  }
  kavrel::ExtractionLimits limits;
  if (argc == 3) {
    try {
      std::size_t used = 0;
      const unsigned long long value = std::stoull(argv[2], &used);
      if (used != std::string(argv[2]).size()) throw std::invalid_argument("trailing characters");
      limits.max_chars = static_cast<std::size_t>(value);
    } catch (const std::exception&) {
      std::cerr << "kavrel-extract: MAX_CHARS must be a non-negative integer\n";
      return 2;
    }
  }
  // Standard output carries the result; the service's log lines go to
  // standard error.
  kavrel::setup_logging();
  kavrel::set_verbose_logging(true);
  kavrel::ExtractionWorker worker("/proc/self/exe", kavrel::WorkerLimits{});
  kavrel::Extraction extraction;
  try {
    extraction = worker.extract(argv[1], limits);
  } catch (const std::exception& e) {
    std::cerr << "kavrel-extract: " << e.what() << "\n";
    return 1;
  }
  if (!extraction.failure.empty()) {
    std::cerr << "Could not read this file: " << extraction.failure << "\n";
    return 3;
  }
  std::cout << extraction.text << "\n"
            << kavrel::get_file_attributes(argv[1], extraction.text)
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
  return 0;
}
