#pragma once
// A small command-line option parser for the two programs, laid out like the
// usual GNU/argparse conventions:
//   - options are declared with one or more names ("--long", "-s"); the first
//     long name, without its dashes and with '-' turned into '_', is the key
//     under which the value is found ("--reindex-file" -> "reindex_file");
//   - a long option may be shortened to any unambiguous beginning ("--stat"),
//     an exact name always wins over a prefix; "--name=value" and
//     "--name value", "-cvalue" and "-c value" all work, short flags may be
//     bundled ("-vc value"); "--" ends the options;
//   - "-h"/"--help" is always defined: it prints the help text on standard
//     output and ends the process with status 0;
//   - an unknown or ambiguous option, a missing value, or a positional argument
//     where none is declared prints the usage and "<prog>: error: <message>" on
//     standard error and ends the process with status 2.
// The help text shows the usage line, the description and the option table
// (help texts wrapped to the terminal width), then the epilog exactly as
// written. try_parse() reports instead of exiting, for callers and tests that
// need to decide for themselves.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

// The values found on one command line.
class ParsedArgs {
 public:
  // True when the flag (or valued option) was given.
  bool has(std::string_view key) const;
  bool flag(std::string_view key) const { return has(key); }
  // The last value given for a valued option, if any.
  std::optional<std::string> value(std::string_view key) const;
  std::string value_or(std::string_view key, std::string fallback) const;
  // Positional arguments, or with ParseMode::KeepUnknown also the unknown ones.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  friend class CommandLineParser;
  std::map<std::string, std::optional<std::string>, std::less<>> given_;
  std::vector<std::string> rest_;
};

class CommandLineParser {
 public:
  // `epilog` is printed after the option table as written, line breaks kept.
  CommandLineParser(std::string prog, std::string description = {}, std::string epilog = {});

  // An option without a value.
  CommandLineParser& add_flag(std::vector<std::string> names, std::string help);
  // An option with one value; `metavar` names it in the help ("FILE_PATH").
  // An empty metavar is the key in upper case.
  CommandLineParser& add_option(std::vector<std::string> names, std::string help, std::string metavar = {});
  // An option that prints `text` on standard output and ends with status 0.
  CommandLineParser& add_version(std::vector<std::string> names, std::string text,
                                 std::string help = "show program's version number and exit");
  // Allows positional arguments (collected in ParsedArgs::rest()); `metavar`
  // names them in the usage. Without it a positional argument is an error.
  CommandLineParser& allow_positionals(std::string metavar);

  enum class ParseMode {
    Strict,       // unknown options are errors
    KeepUnknown,  // unknown options and their tails go to rest() (for toolkits that read argv too)
  };

  struct Outcome {
    enum class Kind { Parsed, Help, Version, Error };
    Kind kind = Kind::Parsed;
    ParsedArgs args;
    std::string text;  // Help/Version: what to print; Error: the message without the "prog: error: " prefix
  };

  // Never exits and prints nothing. `args` excludes the program name.
  Outcome try_parse(const std::vector<std::string>& args, ParseMode mode = ParseMode::Strict) const;
  // Parses argv[1..]; prints and exits for help, version and errors as described above.
  ParsedArgs parse(int argc, const char* const* argv, ParseMode mode = ParseMode::Strict) const;

  std::string format_usage() const;  // "usage: prog [-h] ...\n", wrapped
  std::string format_help() const;   // usage, description, options, epilog
  const std::string& prog() const { return prog_; }

 private:
  struct Option {
    std::vector<std::string> names;
    std::string key;
    std::string help;
    std::string metavar;  // empty for flags
    bool takes_value = false;
    std::optional<std::string> version_text;
    bool is_help = false;
  };

  CommandLineParser& add(Option option);
  const Option* find_long(std::string_view name, std::string& error) const;
  const Option* find_short(char name) const;
  static int text_width();

  std::string prog_;
  std::string description_;
  std::string epilog_;
  std::vector<Option> options_;
  std::optional<std::string> positional_metavar_;
};

}  // namespace kavrel
