#include "common/logging.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/utf8.h"

namespace kavrel {

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

// spdlog's own level names are "warning"/"error" in lower case; the log lines
// carry the upper-case names that people grep for.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The message with its control characters escaped: paths and names from the
// disk reach the log, and must neither drive the terminal that shows it nor
// forge lines of their own. A message may still begin with line feeds of our
// own ("\nReceived signal ..."); those stay.
class SafeMessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const std::size_t lead = std::min(payload.find_first_not_of('\n'), payload.size());
    dest.append(payload.data(), payload.data() + lead);
    const std::string rest = escape_control_characters(payload.substr(lead));
    dest.append(rest.data(), rest.data() + rest.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<SafeMessageFlag>();
  }
};

}  // namespace

void setup_logging() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').add_flag<SafeMessageFlag>('&').set_pattern(
      "%Y-%m-%d %H:%M:%S - %* - %&");
  sink->set_formatter(std::move(formatter));

  auto logger = std::make_shared<spdlog::logger>("kavrel", std::move(sink));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void set_verbose_logging(bool verbose) {
  spdlog::default_logger()->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
}

}  // namespace kavrel
