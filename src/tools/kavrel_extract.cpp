// kavrel-extract FILE [MAX_CHARS]: prints the text the extractor returns for
// FILE, then its attributes record as one line of JSON. Log lines (DEBUG
// included) go to standard error.
#include <cstdio>
#include <iostream>
#include <string>


#include "common/logging.h"
#include "extract/extractor.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: kavrel-extract FILE [MAX_CHARS]\n";
    return 2;
  }
  std::optional<std::size_t> max_chars;
  if (argc == 3) {
    try {
      std::size_t used = 0;
      const unsigned long long value = std::stoull(argv[2], &used);
      if (used != std::string(argv[2]).size()) throw std::invalid_argument("trailing characters");
      max_chars = static_cast<std::size_t>(value);
    } catch (const std::exception&) {
      std::cerr << "kavrel-extract: MAX_CHARS must be a non-negative integer\n";
      return 2;
    }
  }
  // Standard output carries the result; the service's log lines go to
  // standard error.
  kavrel::setup_logging();
  kavrel::set_verbose_logging(true);
  const std::string text = kavrel::extract_text(argv[1], max_chars);
  std::cout << text << "\n"
            << kavrel::get_file_attributes(argv[1], text)
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
  return 0;
}
