// kavrel-search: the command line's search alone, as `kavrelcli --search`
// runs it, in a program that loads only what a search needs (the index, the
// search engine, Qt Core), not the service's libraries: a script or a shell
// that searches often pays a few milliseconds per search instead of tens.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <spdlog/spdlog.h>

#include "common/cli_parser.h"
#include "common/version.h"
#include "search/search_command.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  spdlog::set_level(spdlog::level::warn);
  kavrel::CommandLineParser parser("kavrel-search", "Search the index as the search window does and print the results.");
  parser.add_version({"--version"}, std::string("Kavrel ") + kavrel::VERSION)
      .add_option({"--search"}, "The query", "QUERY")
      .add_option({"--limit"}, "Most results printed (default 50)", "N")
      .add_flag({"--json"}, "One JSON object per result and line");
  const kavrel::ParsedArgs args = parser.parse(argc, argv);
  const auto query = args.value("search");
  if (!query) {
    std::fputs(parser.format_usage().c_str(), stderr);
    std::fputs("kavrel-search: error: --search QUERY is required\n", stderr);
    return 2;
  }
  long long limit = 50;
  if (const auto text = args.value("limit")) {
    std::size_t used = 0;
    try {
      limit = std::stoll(*text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != text->size() || limit < 1) {
      std::fputs(parser.format_usage().c_str(), stderr);
      std::fprintf(stderr, "kavrel-search: error: argument --limit: expected a positive whole number, got '%s'\n",
                   text->c_str());
      return 2;
    }
  }
  return kavrel::run_search_command(*query, limit, args.flag("json"), std::cout,
                                    ::isatty(STDOUT_FILENO) ? kavrel::MatchStyle::bold
                                                            : kavrel::MatchStyle::brackets);
}
