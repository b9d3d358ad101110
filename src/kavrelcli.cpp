// kavrelcli: the background indexing service and its maintenance command line.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "indexer/config_loader.h"
#include "indexer/service_cli.h"
#include "utils/instance_lock.h"
#include "utils/logging.h"

namespace {

using kavrel::Config;
using kavrel::ServiceOptions;

// Runs before anything else, so that nothing printed later can fail or be
// drowned in toolkit diagnostics.
void prepare_process() {
#if defined(__linux__)
  // The tray's desktop toolkit must find the system's settings schemas.
  setenv("GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas", 1);
  setenv("G_MESSAGES_DEBUG", "none", 1);
  unsetenv("GTK_DEBUG");
  setenv("GTK_MODULES", "", 0);
#endif
  // Console texts are UTF-8 bytes passed through unchanged, emoji included.
  // A reader that closes its end early (the search window keeps only the
  // first line of a --reindex-file run) must not kill the work in progress.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kavrel::setup_logging();
}

void apply_logging_options(const ServiceOptions& options) {
  if (options.verbose) {
    kavrel::set_verbose_logging(true);
    spdlog::debug("Verbose logging enabled");
  }
  if (options.config) {
    spdlog::warn("--config is deprecated and ignored. Configuration is always loaded from {}",
                 kavrel::get_user_config_path().string());
  }
}

// ---- GPU detection call points -------------------------------------------
// The detection and its cached result in config.json come with the hardware
// detection component; until then both call points do nothing.
void clear_gpu_detection(const std::filesystem::path& /*config_path*/) {}
void detect_and_set_device(const std::filesystem::path& /*config_path*/) {}

int redetect_hardware() {
  const auto config_path = kavrel::get_user_config_path();
  clear_gpu_detection(config_path);
  detect_and_set_device(config_path);
  return 0;
}

void run_startup_detection() { detect_and_set_device(kavrel::get_user_config_path()); }

// ---- maintenance ------------------------------------------------------------
int run_maintenance(const ServiceOptions& /*options*/) {
  std::fputs("Maintenance commands are not available in this build.\n", stderr);
  return 1;
}

// ---- the service run ----------------------------------------------------------
int run_service(const ServiceOptions& /*options*/, const Config& /*config*/) {
  std::fputs("Indexing is not available in this build.\n", stderr);
  return 1;
}

int run(int argc, char** argv) {
  const ServiceOptions options = kavrel::parse_service_options(argc, argv);
  apply_logging_options(options);

  if (options.redetect) return redetect_hardware();
  run_startup_detection();

  if (options.is_maintenance_run()) return run_maintenance(options);

  kavrel::SingleInstance instance("kavrelcli");  // held for the rest of the run
  if (instance.is_already_running()) {
    std::puts("Indexer is already running.");
    return 0;
  }

  Config config;
  try {
    config = kavrel::load_config();
  } catch (const std::exception& e) {
    spdlog::error("Failed to load configuration: {}", e.what());
    return 1;
  }
  return run_service(options, config);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    spdlog::error("Fatal error: {}", e.what());
    return 1;
  }
}
