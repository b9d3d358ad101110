// kavrel-extract FILE [MAX_CHARS]: prints the text the service's extraction
// gives for FILE, then its attributes record as one line of JSON. The file
// is read by a confined worker process exactly as the service reads it (the
// configuration's budgets and limits, the same failures; MAX_CHARS replaces
// the model's budget); a file the worker cannot read prints
// "Could not read this file: {reason}" on standard error and exits with 3.
// A long scan whose reading the deadline (or a crash) ended after some pages
// gives those pages, like the service, and says on standard error where the
// whole text ends ("Whole text incomplete: read 12 of 40 pages: ...").
// Log lines (DEBUG included) go to standard error.
//
// kavrel-extract --worker MEMORY_MB DEADLINE_S LOG_LEVEL is that worker;
// the service starts it.
#include <cstdio>
#include <iostream>
#include <string>

#include "extract/extraction_worker.h"
#include "extract/worker_loop.h"
#include "extract/extractor.h"
#include "common/logging.h"
#include "extract/document_file.h"
#include "store/config_loader.h"
#include "platform/text_paths.h"

int main(int argc, char** argv) {
  if (const auto limits = kavrel::parse_worker_arguments(argc, argv)) {
    kavrel::setup_logging();
    return kavrel::run_extraction_worker(*limits);
  }
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: kavrel-extract FILE [MAX_CHARS]\n";
    return 2;
  }
  // Standard output carries the result; the service's log lines go to
  // standard error.
  kavrel::setup_logging();
  kavrel::set_verbose_logging(true);
  kavrel::ExtractionSettings settings;
  try {
    settings = kavrel::extraction_settings(kavrel::load_config());
  } catch (const std::exception& e) {
    std::cerr << "kavrel-extract: " << e.what() << "\n";
    return 1;
  }
  kavrel::ExtractionLimits& limits = settings.budgets;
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
  // Opened here, once: a link is refused, and the worker reads the descriptor.
  const std::filesystem::path file = kavrel::platform::path_from_utf8(kavrel::platform::program_arguments(argc, argv)[1]);
  const kavrel::DocumentFile document{file};
  if (!document.ok()) {
    std::cerr << "Could not read this file: " << document.error() << "\n";
    return 3;
  }
  kavrel::ExtractionWorker worker(kavrel::platform::executable_path(), settings.worker);
  kavrel::Extraction extraction;
  try {
    extraction = worker.extract(document, limits);
  } catch (const std::exception& e) {
    std::cerr << "kavrel-extract: " << e.what() << "\n";
    return 1;
  }
  if (!extraction.failure.empty()) {
    std::cerr << "Could not read this file: " << extraction.failure << "\n";
    return 3;
  }
  if (const std::string note = kavrel::reading_note(extraction); !note.empty())
    std::cerr << "Whole text incomplete: " << note << "\n";
  std::cout << extraction.text << "\n"
            << kavrel::get_file_attributes(file, extraction.text)
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
  return 0;
}
