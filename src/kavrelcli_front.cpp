// kavrelcli: the command line of the indexer. The service's libraries (Qt,
// the document readers, OCR, the models...) are loaded when a program starts,
// and cost a quick command tens of milliseconds, so kavrelcli is a small
// program: it answers by itself what only reads the index (--search; --stats
// once the start-up device detection has nothing left to do; --help,
// --version and the usage errors) and, for everything else, replaces itself
// with the service program kavrel-service (kavrelcli.cpp) through execv: the
// same process, arguments, standard streams and environment, so its exit
// status and signals are the service's own (on Windows, which has no exec,
// the service runs as a child on the same streams and its status is passed on).

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/failure_details.h"
#include "platform/hand_over.h"
#include "platform/interrupt.h"
#include "platform/text_paths.h"
#include "platform/this_process.h"
#include "common/logging.h"
#include "common/program_dir.h"
#include "search/search_command.h"
#include "service/command_client.h"
#include "service/service_cli.h"
#include "service/stats_report.h"
#include "store/config_loader.h"
#include "store/device_setting.h"

namespace fs = std::filesystem;

namespace {

using kavrel::ServiceOptions;

// Whether this program answers the command itself. A --search never needs
// the service. --stats does once the device detection has settled
// config.json: until then the service's start-up detection would probe the
// hardware, print its finding and write it, which only the service can do.
bool answered_here(const ServiceOptions& options) {
  if (options.search) return true;
  if (options.redetect || !kavrel::maintenance_only_reads(options)) return false;
  return kavrel::device_detection_settled(kavrel::get_user_config_path());
}

// The service program: in the private folder of an installation
// (KAVREL_SERVICE_DIR, relative to the programs' folder), or beside this
// program in the build tree.
fs::path service_program(const fs::path& programs) {
  const fs::path name = kavrel::platform::program_file_name("kavrel-service");
  const fs::path installed = (programs / KAVREL_SERVICE_DIR / name).lexically_normal();
  std::error_code error;
  if (fs::is_regular_file(installed, error)) return installed;
  return programs / name;
}

// Hands the command to the service program (platform/hand_over.h): on Linux
// this process becomes it and the call returns only when that failed; on
// Windows it returns the service's exit status.
int hand_over(int argc, char** argv) {
  const fs::path programs = kavrel::executable_dir();
  const fs::path service = service_program(programs);
  // The service finds the other programs and ../share/kavrel from here.
  kavrel::platform::set_environment_value(kavrel::PROGRAM_DIR_VARIABLE, kavrel::platform::path_to_utf8(programs));
  std::string error;
  if (const auto status = kavrel::platform::hand_over(service, std::vector<std::string>(argv, argv + argc), error))
    return *status;
  std::fprintf(stderr, "kavrelcli: cannot start the service program %s: %s\n",
               kavrel::platform::path_to_utf8(service).c_str(), error.c_str());
  return 127;
}

// As the service program prepares itself, less what only the service needs.
void prepare_process() {
  // The process may hold the channel's token: no other process of the same
  // user attaches to it or reads its memory, and it leaves no core file.
  kavrel::platform::keep_memory_private();
  kavrel::platform::survive_closed_output();
  kavrel::end_process_on_interrupt();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kavrel::setup_logging();
}

int run(const ServiceOptions& options) {
  kavrel::apply_logging_options(options);
  if (options.search)
    return kavrel::run_search_command(
        *options.search, options.limit, options.json, std::cout,
        kavrel::platform::is_terminal(kavrel::platform::StandardStream::output) ? kavrel::MatchStyle::bold : kavrel::MatchStyle::brackets);
  return kavrel::run_maintenance_command(options, [](const ServiceOptions&) { return kavrel::show_stats_directly(); });
}

}  // namespace

int main(int argc, char** argv) {
  kavrel::platform::Utf8Arguments arguments(argc, argv);
  // --help, --version and usage errors print and end the process here.
  const ServiceOptions options = kavrel::parse_service_options(arguments.argc(), arguments.argv());
  if (!answered_here(options)) return hand_over(arguments.argc(), arguments.argv());
  prepare_process();
  try {
    return run(options);
  } catch (const std::exception& e) {
    kavrel::log_failure(fmt::format("Fatal error: {}", e.what()), e);
    return 1;
  }
}
