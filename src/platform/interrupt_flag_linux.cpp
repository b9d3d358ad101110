/*
 * Turns SIGINT into a store to the caller's flag while an InterruptFlag lives, then restores the
 * saved action.
 */
#include "platform/interrupt_flag.h"

#include <signal.h>

namespace kavrel::platform {
namespace {

std::atomic<bool>* g_flag = nullptr;
struct sigaction g_previous {};

extern "C" void on_interrupt(int) {
  if (g_flag) g_flag->store(true);
}

}  // namespace

InterruptFlag::InterruptFlag(std::atomic<bool>& flag) {
  flag.store(false);
  g_flag = &flag;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // The first call only reads the current action, so an ignored SIGINT stops the chain before the
  // handler is installed.
  installed_ = sigaction(SIGINT, nullptr, &g_previous) == 0 && g_previous.sa_handler != SIG_IGN &&
               sigaction(SIGINT, &action, nullptr) == 0;
}

InterruptFlag::~InterruptFlag() {
  if (installed_) sigaction(SIGINT, &g_previous, nullptr);
  g_flag = nullptr;
}

}  // namespace kavrel::platform
