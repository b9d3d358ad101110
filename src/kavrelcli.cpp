// kavrel-service: the background indexing service and its maintenance command
// line. Users run kavrelcli (kavrelcli_front.cpp), which answers the commands
// that only read the index itself and replaces itself with this program, same
// process and arguments, for everything else.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/console.h"
#include "common/errors.h"
#include "common/failure_details.h"
#include "platform/interrupt.h"
#include "platform/text_paths.h"
#include "platform/this_process.h"
#include "common/logging.h"
#include "common/program_dir.h"
#include "desktop/tray.h"
#include "models/download_models.h"
#include "models/gpu_utils.h"
#include "search/search_command.h"
#include "service/command_server.h"
#include "service/maintenance.h"
#include "service/orchestrator.h"
#include "service/service_cli.h"
#include "store/config_loader.h"
#include "store/instance_lock.h"

namespace {

using kavrel::Config;
using kavrel::ServiceOptions;

// Runs before anything else, so that nothing printed later can fail or be
// drowned in toolkit diagnostics.
void prepare_process() {
  // Started by kavrelcli from its folder, where the other programs and
  // ../share/kavrel are, rather than from this program's private folder.
  kavrel::adopt_program_dir_from_environment();
  // The process holds the channel's token, the index and the models: no
  // other process of the same user attaches to it or reads its memory
  // (ptrace, /proc/PID/mem), and it leaves no core file.
  kavrel::platform::keep_memory_private();
  kavrel::prepare_tray_environment();
  // Console texts are UTF-8 bytes passed through unchanged, emoji included.
  // A reader that closes its end early (the search window keeps only the
  // first line of a --reindex-file run) must not kill the work in progress.
  kavrel::platform::survive_closed_output();
  kavrel::end_process_on_interrupt();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kavrel::setup_logging();
}

// ---- GPU detection ------------------------------------------------------------
int redetect_hardware() {
  const auto config_path = kavrel::get_user_config_path();
  kavrel::_clear_gpu_detection(config_path);
  kavrel::detect_and_set_device(config_path);
  return 0;
}

// Settled once per rule version; later starts only read config.json.
void run_startup_detection() { kavrel::detect_and_set_device(kavrel::get_user_config_path()); }

// ---- signals ------------------------------------------------------------------
// Interrupt and terminate are taken synchronously (platform/interrupt.h),
// held from before any thread starts and waited for where the run mode decides.
int wait_for_termination_signal(std::chrono::milliseconds timeout) { return kavrel::wait_for_interrupt(timeout); }

void log_received_signal(int signal) { spdlog::info("\nReceived signal {}, shutting down...", signal); }

// ---- run modes --------------------------------------------------------------------
enum class RunEnd { returned, signalled };

// The channel that could not open is said on the console as well as in the
// log, since maintenance commands will not reach this run.
void open_command_channel(kavrel::FileIndexerOrchestrator& orchestrator) {
  orchestrator.start_command_server();
  if (const auto error = orchestrator.command_channel_error())
    kavrel::say_line(kavrel::channel_unavailable_message(*error));
}

RunEnd run_headless(const ServiceOptions& options, kavrel::FileIndexerOrchestrator& orchestrator) {
  open_command_channel(orchestrator);

  if (options.once) {
    // The worker drains the queue on its own thread; a signal meanwhile ends the process here.
    std::atomic<bool> finished = false;
    std::thread signals([&] {
      while (!finished) {
        if (const int signal = wait_for_termination_signal(std::chrono::milliseconds(200))) {
          log_received_signal(signal);
          orchestrator.stop();
          orchestrator.stop_command_server();
          std::fflush(stdout);
          std::_Exit(0);
        }
      }
    });
    spdlog::info("Running in once mode (scan, process queue, then exit)");
    orchestrator.run_once();
    orchestrator._print_final_stats();
    spdlog::info("Scan complete. Exiting.");
    orchestrator.stop_command_server();
    finished = true;
    signals.join();
    return RunEnd::returned;
  }

  orchestrator.start();
  while (orchestrator.is_running()) {
    if (const int signal = wait_for_termination_signal(std::chrono::seconds(1))) {
      log_received_signal(signal);
      orchestrator.stop();
      return RunEnd::signalled;
    }
  }
  return RunEnd::returned;
}

// Returns only when the tray could not run; its Quit ends the process itself.
RunEnd run_with_tray(const ServiceOptions& options, kavrel::FileIndexerOrchestrator& orchestrator) {
  if (const std::string reason = kavrel::tray_unavailable_reason(); !reason.empty()) {
    spdlog::warn("Tray not available: {}. Falling back to headless mode...", reason);
    return run_headless(options, orchestrator);
  }
  try {
    kavrel::print_banner();
    std::puts("The indexer will run in the system tray.");
    std::puts("Right-click the tray icon to access controls.");
    std::puts("");
    std::puts("To run without tray (headless mode), use --no-tray");
    std::puts(kavrel::console_rule().c_str());
    std::puts("");
    std::fflush(stdout);
    open_command_channel(orchestrator);
    kavrel::run_tray_app_with_orchestrator(orchestrator);
  } catch (const kavrel::TrayUnavailableError& e) {
    spdlog::warn("Tray not available: {}. Falling back to headless mode...", e.what());
  } catch (const std::exception& e) {
    spdlog::error("Unexpected error running tray app: {}", e.what());
  }
  return run_headless(options, orchestrator);
}

// The data and configuration directories hold the index, the token and the
// models: owner-only before anything is written into them.
void secure_user_directories() {
  namespace fs = std::filesystem;
  for (const fs::path& dir : {kavrel::get_user_config_path().parent_path(), kavrel::get_user_data_dir(),
                              kavrel::default_models_dir()}) {
    fs::create_directories(dir);
    kavrel::secure_dir(dir);
  }
}

// The one line a once-through run ends with.
std::string waiting_line(kavrel::FileIndexerOrchestrator& orchestrator) {
  const auto [text, vision] = orchestrator.db().count_waiting_by_model();
  if (text == 0 && vision == 0) return "Files waiting for a model: none.";
  return fmt::format("Files waiting for a model: {} for the text model, {} for the vision model.", text, vision);
}

// ---- the service run ----------------------------------------------------------
int run_service(const ServiceOptions& options) {
  kavrel::hold_interrupts();
  try {
    spdlog::info("Initializing orchestrator...");
    kavrel::FileIndexerOrchestrator orchestrator;
    // A once-through run indexes what is there and ends; it does not wait for the network.
    if (!options.once) orchestrator.start_model_downloads(kavrel::platform::is_terminal(kavrel::platform::StandardStream::output));
    const RunEnd end =
        options.no_tray ? run_headless(options, orchestrator) : run_with_tray(options, orchestrator);
    if (end == RunEnd::signalled) return 0;
    if (options.once) kavrel::say_line(waiting_line(orchestrator));
  } catch (const kavrel::FileNotFoundError& e) {
    spdlog::error("Configuration error: {}", e.what());
    spdlog::error("Please ensure {} exists (it will be created automatically)",
                  kavrel::platform::path_to_utf8(kavrel::get_user_config_path()));
    return 1;
  }
  spdlog::info("File indexer shutdown complete");
  return 0;
}

int run(int argc, char** argv) {
  const ServiceOptions options = kavrel::parse_service_options(argc, argv);
  kavrel::apply_logging_options(options);

  // Reading the index needs neither the hardware probe nor the service.
  if (options.search)
    return kavrel::run_search_command(
        *options.search, options.limit, options.json, std::cout,
        kavrel::platform::is_terminal(kavrel::platform::StandardStream::output) ? kavrel::MatchStyle::bold : kavrel::MatchStyle::brackets);
  if (options.redetect) return redetect_hardware();
  run_startup_detection();

  if (options.is_maintenance_run())
    return kavrel::run_maintenance_command(options, kavrel::run_maintenance_command_direct);

  kavrel::SingleInstance instance("kavrelcli");  // held for the rest of the run
  if (instance.is_already_running()) {
    std::puts("Indexer is already running.");
    return 0;
  }

  try {
    (void)kavrel::load_config();
  } catch (const std::exception& e) {
    spdlog::error("Failed to load configuration: {}", e.what());
    return 1;
  }
  secure_user_directories();
  return run_service(options);
}

}  // namespace

int main(int argc, char** argv) {
  kavrel::platform::Utf8Arguments arguments(argc, argv);
  prepare_process();
  try {
    return run(arguments.argc(), arguments.argv());
  } catch (const std::exception& e) {
    kavrel::log_failure(fmt::format("Fatal error: {}", e.what()), e);
    return 1;
  }
}
