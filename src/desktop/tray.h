#pragma once
// The tray as the service program sees it: whether it can run here, and
// running it. Linux: tray_app.h's TrayApp over Qt Widgets. Windows: no tray
// is built yet, so the service always runs headless there.

#include <stdexcept>
#include <string>

namespace kavrel {

class FileIndexerOrchestrator;

// The tray facility cannot be used at all (the caller falls back to headless).
class TrayUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why there can be no tray on this system at all; empty where there may be
// one (whether a display and a tray host are there is learnt only by trying).
// The service then says so once and runs headless, promising no tray first.
std::string tray_unavailable_reason();

// Settles what the desktop's toolkit reads from the environment; called first
// thing in the process, before any thread starts.
void prepare_tray_environment();

// Builds the tray for the orchestrator and runs it; never returns normally.
// Throws when the tray cannot be built (the caller runs headless instead).
[[noreturn]] void run_tray_app_with_orchestrator(FileIndexerOrchestrator& orchestrator);

}  // namespace kavrel
