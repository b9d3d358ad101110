#pragma once
// Process-wide logging of the service: lines
// "%Y-%m-%d %H:%M:%S - LEVEL - message" on standard error, LEVEL one of
// DEBUG, INFO, WARNING, ERROR. Components log through spdlog's default logger
// (spdlog::info, spdlog::warn, ...) once setup_logging() has run.

namespace kavrel {

void setup_logging();
void set_verbose_logging(bool verbose);

}  // namespace kavrel
