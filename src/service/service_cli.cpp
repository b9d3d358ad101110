/*
 * Turns the command line into ServiceOptions and prints the program's console texts.
 * make_service_parser() declares the options, parse_service_options() copies the parsed values
 * into the struct and checks the one number among them, and apply_logging_options() then acts on
 * the parsed result. A new option therefore needs a declaration, a field and a line that copies
 * it.
 */
#include "service/service_cli.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "common/failure_details.h"
#include "common/logging.h"
#include "common/version.h"
#include "platform/text_paths.h"
#include "store/config_loader.h"

namespace kavrel {

namespace {

constexpr const char* kDescription = "Kavrel - Background indexing service";

// Shown with the parser's help. Nothing ties these lines to the declared options, so a renamed
// option has to be changed here by hand.
constexpr const char* kExamples =
    "Examples:\n"
    "  # Start indexer with system tray (default)\n"
    "  kavrelcli\n"
    "\n"
    "  # Start indexer without system tray (headless/server)\n"
    "  kavrelcli --no-tray\n"
    "\n"
    "  # Run maintenance commands\n"
    "  kavrelcli --cleanup              # Remove missing files from database\n"
    "  kavrelcli --reindex              # Index new/changed files (unchanged files are skipped)\n"
    "  kavrelcli --reindex-force        # Force re-index of every watched file, even unchanged ones\n"
    "  kavrelcli --stats                # Show detailed statistics\n"
    "  kavrelcli --reindex-file /path/to/file.pdf  # Reindex single file\n"
    "\n"
    "  # Search the index (works whether or not the service runs)\n"
    "  kavrelcli --search \"annual report\" --limit 10\n"
    "  kavrelcli --search invoice --json  # one JSON object per line\n"
    "\n"
    "  # Run once (no watching, just scan and exit)\n"
    "  kavrelcli --once\n";

// For the banner; the parser's help uses kDescription instead.
constexpr const char* kTagline = "Private document indexing, on your own machine";

}  // namespace

bool ServiceOptions::is_maintenance_run() const {
  // reindex_file counts as soon as the option was given, whatever its value. --once, --search and
  // --redetect do not make a maintenance run.
  return cleanup || reindex || reindex_force || reindex_file.has_value() || stats;
}

CommandLineParser make_service_parser() {
  // Built anew on each call, as parse_service_options() needs it once for parsing and again for
  // the usage text of a bad --limit.
  CommandLineParser parser("kavrelcli", kDescription, kExamples);
  // Option values stay plain text here; that --limit is a number is checked after parsing.
  parser.add_version({"--version"}, std::string("Kavrel ") + VERSION)
      .add_option({"--config", "-c"},
                  "DEPRECATED: Configuration is always loaded from the platform config directory")
      .add_flag({"--no-tray"}, "Run without system tray (for headless/server environments)")
      .add_flag({"--once"}, "Run once (scan existing files and exit, no file watching)")
      .add_flag({"--cleanup"}, "Remove database records for missing files and exit")
      .add_flag({"--reindex"},
                "Walk all watched folders and index new/changed files (unchanged files are left as-is; use "
                "--reindex-file to force one specific file)")
      .add_flag({"--reindex-force"},
                "Walk all watched folders and force re-index every file, ignoring the unchanged-hash check "
                "(use --reindex-file to force one specific file)")
      .add_option({"--reindex-file"}, "Force reindex a single file (ignores hash check)", "FILE_PATH")
      .add_flag({"--stats"}, "Show detailed database statistics and exit")
      .add_flag({"--verbose", "-v"}, "Enable verbose logging (DEBUG level)")
      .add_flag({"--redetect"}, "Re-run hardware detection (clears cached GPU setting and exits)")
      .add_option({"--search"}, "Search the index as the search window does, print the results and exit",
                  "QUERY")
      .add_option({"--limit"}, "Most results --search prints (default 50)", "N")
      .add_flag({"--json"}, "With --search: one JSON object per result and line");
  return parser;
}

ServiceOptions parse_service_options(int argc, const char* const* argv) {
  // Values are looked up by the long name without its dashes, with '_' for each inner '-':
  // --reindex-force is read as "reindex_force". A misspelt name here would not be noticed by the
  // compiler.
  const ParsedArgs args = make_service_parser().parse(argc, argv);
  ServiceOptions options;
  // Kept only so that apply_logging_options() can warn about it.
  options.config = args.value("config");
  options.no_tray = args.flag("no_tray");
  options.once = args.flag("once");
  options.cleanup = args.flag("cleanup");
  options.reindex = args.flag("reindex");
  options.reindex_force = args.flag("reindex_force");
  options.reindex_file = args.value("reindex_file");
  options.stats = args.flag("stats");
  options.verbose = args.flag("verbose");
  options.redetect = args.flag("redetect");
  options.search = args.value("search");
  options.json = args.flag("json");
  // Without --limit the struct's default of 50 stays.
  if (const auto limit = args.value("limit")) {
    // How many characters the number took up. It must be the whole text: "10" uses 2 of 2 and
    // passes, "10x" uses 2 of 3 and is refused.
    std::size_t used = 0;
    long long value = 0;
    try {
      value = std::stoll(*limit, &used);
    } catch (const std::exception&) {
      // Text without a number and numbers too large for long long both throw. With 0 used
      // characters they fail the length test below; an empty text has length 0 too, but fails
      // because value is still 0.
      used = 0;
    }
    if (used != limit->size() || value < 1) {
      // Ends as the parser's own errors do, with the usage first and status 2, so scripts see one
      // kind of failure for bad options.
      std::fputs(make_service_parser().format_usage().c_str(), stderr);
      std::fprintf(stderr, "kavrelcli: error: argument --limit: expected a positive whole number, got '%s'\n",
                   limit->c_str());
      std::exit(2);
    }
    options.limit = value;
  }
  return options;
}

// The round brackets matter: in braces, 60 would be taken as a character and the text would be two
// characters long.
std::string console_rule(char c) { return std::string(60, c); }

void print_banner() {
  const std::string rule = console_rule('=');
  std::printf("%s\nKavrel - %s\n%s\n\n", rule.c_str(), kTagline, rule.c_str());
  // Standard output is usually held back when it goes to a pipe or file; flushing puts the banner
  // ahead of anything written by another way.
  std::fflush(stdout);
}

void apply_logging_options(const ServiceOptions& options) {
  if (options.verbose) {
    // Switched on before the debug line below, which would otherwise be dropped.
    set_verbose_logging(true);
    enable_failure_details(true);
    spdlog::debug("Verbose logging enabled");
  }
  if (options.config) {
    spdlog::warn("--config is deprecated and ignored. Configuration is always loaded from {}",
                 platform::path_to_utf8(get_user_config_path()));
  }
}

}  // namespace kavrel
