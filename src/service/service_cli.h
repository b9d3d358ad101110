#pragma once
// The command line and console face of the service program `kavrelcli`:
// its options, the usage text and the banner. Console texts go to standard
// output; log lines never do (the search window reads the first line of a
// `--reindex-file` run's standard output).

#include <cstdint>
#include <optional>
#include <string>

#include "common/cli_parser.h"

namespace kavrel {

struct ServiceOptions {
  std::optional<std::string> config;  // deprecated and ignored, only warned about
  bool no_tray = false;
  bool once = false;
  bool cleanup = false;
  bool reindex = false;
  bool reindex_force = false;
  std::optional<std::string> reindex_file;  // exactly as typed, never made absolute
  bool stats = false;
  bool verbose = false;
  bool redetect = false;
  std::optional<std::string> search;  // --search QUERY: print the results and exit
  std::int64_t limit = 50;            // --limit N for --search
  bool json = false;                  // --json for --search

  // A run with any of --cleanup, --reindex, --reindex-force, --reindex-file, --stats.
  bool is_maintenance_run() const;
};

// Port of the command channel when config.json does not name one.
inline constexpr int DEFAULT_COMMAND_PORT = 42525;

CommandLineParser make_service_parser();
// Parses argv; --help and --version print and end with status 0, bad options
// print the usage and an error on standard error and end with status 2.
ServiceOptions parse_service_options(int argc, const char* const* argv);

// --verbose turns on debug logging and failure details; --config, which
// is ignored, is warned about.
void apply_logging_options(const ServiceOptions& options);

// A line of 60 `c` characters, without line break.
std::string console_rule(char c = '=');
// The four banner lines on standard output.
void print_banner();

}  // namespace kavrel
