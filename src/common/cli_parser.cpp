/*
 * Turns an argument vector into keys, values and leftover words, and builds the usage and help
 * texts. The constructor and the add methods fill options_, whose order is also the order of the
 * help listing. try_parse walks the arguments without printing or exiting and returns an Outcome;
 * parse wraps it, sending help or version text to stdout with status 0 and errors to stderr with
 * status 2. Options that were given are stored in ParsedArgs under the key that key_for derives
 * from their names.
 */
#include "common/cli_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace kavrel {

namespace {

constexpr int kIndent = 2;
constexpr int kMaxHelpPosition = 24;

// The first long name wins, whatever its place: {"-n", "--dry-run"} gives "dry_run". With short
// names only, the first is used, so {"-v"} gives "v".
std::string key_for(const std::vector<std::string>& names) {
  std::string chosen;
  for (const auto& name : names) {
    if (name.rfind("--", 0) == 0) {
      chosen = name.substr(2);
      break;
    }
  }
  if (chosen.empty() && !names.empty()) chosen = names.front().substr(names.front().find_first_not_of('-'));
  std::replace(chosen.begin(), chosen.end(), '-', '_');
  return chosen;
}

std::string to_upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Greedy word wrap with whitespace collapsed, as help texts are written on one line.
std::vector<std::string> wrap_words(const std::string& text, int width) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::string line;
  std::string word;
  while (in >> word) {
    // A word wider than the limit is not split: the check is skipped while the line is empty, so
    // the word gets a line to itself.
    if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A lone "-" is an ordinary word, while a negative number such as "-5" counts as an option.
bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

[[noreturn]] void print_and_exit(const std::string& text, std::FILE* stream, int status) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  std::exit(status);
}

}  // namespace

bool ParsedArgs::has(std::string_view key) const { return given_.find(key) != given_.end(); }

// An empty result has two meanings: the key was not given, or it belongs to a flag, which is
// stored without a value. has() tells them apart.
std::optional<std::string> ParsedArgs::value(std::string_view key) const {
  auto it = given_.find(key);
  if (it == given_.end()) return std::nullopt;
  return it->second;
}

std::string ParsedArgs::value_or(std::string_view key, std::string fallback) const {
  auto found = value(key);
  return found ? *found : std::move(fallback);
}

CommandLineParser::CommandLineParser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {
  Option help;
  help.names = {"-h", "--help"};
  help.key = "help";
  help.help = "show this help message and exit";
  help.is_help = true;
  // Help is pushed first, so it heads the listing, and a later add() that reuses "-h" or "--help"
  // throws.
  options_.push_back(std::move(help));
}

CommandLineParser& CommandLineParser::add(Option option) {
  if (option.names.empty()) throw std::invalid_argument("an option needs at least one name");
  for (const auto& name : option.names) {
    // A bare "--" is refused as a name because try_parse takes it as the end of the options.
    bool valid_long = name.size() > 2 && name.rfind("--", 0) == 0;
    bool valid_short = name.size() == 2 && name[0] == '-' && name[1] != '-';
    if (!valid_long && !valid_short) throw std::invalid_argument("bad option name: " + name);
    for (const auto& existing : options_) {
      if (std::find(existing.names.begin(), existing.names.end(), name) != existing.names.end()) {
        throw std::invalid_argument("option declared twice: " + name);
      }
    }
  }
  // The key comes from the names; one set by the caller is overwritten.
  option.key = key_for(option.names);
  options_.push_back(std::move(option));
  return *this;
}

CommandLineParser& CommandLineParser::add_flag(std::vector<std::string> names, std::string help) {
  Option option;
  option.names = std::move(names);
  option.help = std::move(help);
  return add(std::move(option));
}

CommandLineParser& CommandLineParser::add_option(std::vector<std::string> names, std::string help,
                                                 std::string metavar) {
  Option option;
  option.names = std::move(names);
  option.help = std::move(help);
  option.takes_value = true;
  // Without a metavar the key is used in capitals: "--log-file" shows as LOG_FILE.
  option.metavar = metavar.empty() ? to_upper(key_for(option.names)) : std::move(metavar);
  return add(std::move(option));
}

CommandLineParser& CommandLineParser::add_version(std::vector<std::string> names, std::string text,
                                                  std::string help) {
  Option option;
  option.names = std::move(names);
  option.help = std::move(help);
  option.version_text = std::move(text);
  return add(std::move(option));
}

CommandLineParser& CommandLineParser::allow_positionals(std::string metavar) {
  positional_metavar_ = std::move(metavar);
  return *this;
}

// An exact name returns at once, even if it is also the start of longer ones. Otherwise a prefix
// is enough when one name matches: "--verb" finds "--verbose" if nothing else starts that way. A
// null result with an empty error means the name is unknown; with a filled error it was ambiguous.
const CommandLineParser::Option* CommandLineParser::find_long(std::string_view name,
                                                              std::string& error) const {
  std::vector<std::pair<const Option*, std::string_view>> candidates;
  for (const auto& option : options_) {
    for (const auto& known : option.names) {
      if (known.size() <= 2 || known[1] != '-') continue;
      if (known == name) return &option;
      if (known.rfind(name, 0) == 0) candidates.emplace_back(&option, known);
    }
  }
  if (candidates.size() == 1) return candidates.front().first;
  if (candidates.size() > 1) {
    error = "ambiguous option: " + std::string(name) + " could match ";
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (i) error += ", ";
      error += candidates[i].second;
    }
  }
  return nullptr;
}

const CommandLineParser::Option* CommandLineParser::find_short(char name) const {
  for (const auto& option : options_) {
    for (const auto& known : option.names) {
      if (known.size() == 2 && known[1] == name) return &option;
    }
  }
  return nullptr;
}

CommandLineParser::Outcome CommandLineParser::try_parse(const std::vector<std::string>& args,
                                                        ParseMode mode) const {
  Outcome outcome;
  std::vector<std::string> unknown;
  std::vector<std::string> positionals;

  auto fail = [&](std::string message) {
    outcome.kind = Outcome::Kind::Error;
    outcome.text = std::move(message);
    return outcome;
  };

  // Bundled short flags ("-vc x") are split into this list as they are met.
  std::vector<std::string> work(args.begin(), args.end());
  for (size_t i = 0; i < work.size(); ++i) {
    // A copy, because the insert further down may move the elements of work.
    const std::string arg = work[i];
    if (arg == "--") {
      // Everything after "--" is positional, even words that begin with a dash; the "--" itself is
      // dropped.
      positionals.insert(positionals.end(), work.begin() + static_cast<long>(i) + 1, work.end());
      break;
    }
    if (!looks_like_option(arg)) {
      positionals.push_back(arg);
      continue;
    }

    const Option* option = nullptr;
    std::string used_name;
    std::optional<std::string> attached;
    if (arg.rfind("--", 0) == 0) {
      // Only the first "=" splits: "--out=a=b" gives "--out" and "a=b". "--out=" attaches an empty
      // value, which still counts as given.
      size_t eq = arg.find('=');
      used_name = arg.substr(0, eq);
      if (eq != std::string::npos) attached = arg.substr(eq + 1);
      std::string error;
      option = find_long(used_name, error);
      if (!error.empty()) return fail(error);
    } else {
      used_name = arg.substr(0, 2);
      option = find_short(arg[1]);
      if (option && arg.size() > 2) {
        if (option->takes_value) {
          // "-ofile" and "-o=file" both yield "file".
          attached = arg.substr(arg[2] == '=' ? 3 : 2);
        } else {
          // The rest of the bundle becomes the next argument: in "-vc x", "-v" is handled now and
          // "-c" comes next, still directly before the "x" it may take as its value.
          work.insert(work.begin() + static_cast<long>(i) + 1, "-" + arg.substr(2));
        }
      }
    }

    if (!option) {
      // An unknown short option is kept whole, so "-xyz" is not split when "x" is not declared.
      unknown.push_back(arg);
      continue;
    }
    std::string display =
        option->names.size() > 1 ? option->names[0] + "/" + option->names[1] : option->names[0];
    // Help and version end the parse where they are met: an error further on goes unseen, and
    // unknown arguments collected so far are not reported.
    if (option->is_help) {
      outcome.kind = Outcome::Kind::Help;
      outcome.text = format_help();
      return outcome;
    }
    if (option->version_text) {
      outcome.kind = Outcome::Kind::Version;
      outcome.text = *option->version_text + "\n";
      return outcome;
    }
    if (!option->takes_value) {
      // Reached by long flags written with "=", since text after a short flag has been split off
      // above.
      if (attached) return fail("argument " + display + ": ignored explicit argument '" + *attached + "'");
      outcome.args.given_[option->key] = std::nullopt;
      continue;
    }
    if (!attached) {
      // The next word is refused as a value if it starts with a dash and has more after it. Such
      // values must be attached, as in "--level=-5"; a lone "-" is accepted.
      if (i + 1 >= work.size() || looks_like_option(work[i + 1])) {
        return fail("argument " + display + ": expected one argument");
      }
      attached = work[++i];
    }
    // When an option is repeated, the last value wins.
    outcome.args.given_[option->key] = *attached;
  }

  // Unless allow_positionals was called, plain words count as unrecognized too, including those
  // after "--".
  if (!positionals.empty() && !positional_metavar_) {
    unknown.insert(unknown.end(), positionals.begin(), positionals.end());
    positionals.clear();
  }
  outcome.args.rest_ = positionals;
  if (!unknown.empty()) {
    if (mode == ParseMode::Strict) {
      std::string message = "unrecognized arguments:";
      for (const auto& u : unknown) message += " " + u;
      return fail(message);
    }
    // Outside strict mode the leftovers do not keep their order on the command line: with
    // positionals allowed, "a --x b" with an unknown "--x" gives a, b, --x.
    outcome.args.rest_.insert(outcome.args.rest_.end(), unknown.begin(), unknown.end());
  }
  return outcome;
}

ParsedArgs CommandLineParser::parse(int argc, const char* const* argv, ParseMode mode) const {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Outcome outcome = try_parse(args, mode);
  switch (outcome.kind) {
    case Outcome::Kind::Parsed:
      break;
    case Outcome::Kind::Help:
    case Outcome::Kind::Version:
      // print_and_exit does not return, so no case falls through into the next.
      print_and_exit(outcome.text, stdout, 0);
    case Outcome::Kind::Error:
      print_and_exit(format_usage() + prog_ + ": error: " + outcome.text + "\n", stderr, 2);
  }
  return std::move(outcome.args);
}

int CommandLineParser::text_width() {
  int columns = 80;
  if (const char* env = std::getenv("COLUMNS")) {
    // Text that is not a number parses as 0 and leaves the default of 80, which gives a width of
    // 78.
    int parsed = std::atoi(env);
    if (parsed > 0) columns = parsed;
  }
  return std::max(columns - 2, 11);
}

std::string CommandLineParser::format_usage() const {
  std::vector<std::string> parts;
  for (const auto& option : options_) {
    std::string part = "[" + option.names.front();
    if (option.takes_value) part += " " + option.metavar;
    parts.push_back(part + "]");
  }
  if (positional_metavar_) parts.push_back("[" + *positional_metavar_ + " ...]");

  const std::string prefix = "usage: ";
  const int width = text_width();
  std::string one_line = prefix + prog_;
  for (const auto& part : parts) one_line += " " + part;
  if (static_cast<int>(one_line.size()) <= width) return one_line + "\n";

  // Continuation lines line up under the first option.
  const std::string indent(prefix.size() + prog_.size() + 1, ' ');
  std::string out = prefix + prog_;
  int line_length = static_cast<int>(out.size());
  bool line_has_part = false;
  for (const auto& part : parts) {
    // The first part stays beside the program name however long it is; wrapping starts with the
    // second.
    if (line_has_part && line_length + 1 + static_cast<int>(part.size()) > width) {
      out += "\n" + indent + part;
      line_length = static_cast<int>(indent.size() + part.size());
    } else {
      out += " " + part;
      line_length += 1 + static_cast<int>(part.size());
    }
    line_has_part = true;
  }
  return out + "\n";
}

std::string CommandLineParser::format_help() const {
  const int width = text_width();
  std::vector<std::string> invocations;
  size_t longest = 0;
  for (const auto& option : options_) {
    std::string invocation;
    for (const auto& name : option.names) {
      if (!invocation.empty()) invocation += ", ";
      invocation += name;
      if (option.takes_value) invocation += " " + option.metavar;
    }
    longest = std::max(longest, invocation.size());
    invocations.push_back(std::move(invocation));
  }
  // The help column follows the longest invocation up to a cap: 10 characters give column 14,
  // while 30 would give 34 and are held to 24.
  const int help_position = std::min(static_cast<int>(longest) + kIndent + 2, kMaxHelpPosition);
  const int help_width = std::max(width - help_position, 11);
  const int action_width = help_position - kIndent - 2;

  std::string out = format_usage();
  if (!description_.empty()) out += "\n" + description_ + "\n";
  out += "\noptions:\n";
  for (size_t i = 0; i < options_.size(); ++i) {
    const std::string& invocation = invocations[i];
    std::vector<std::string> help_lines = wrap_words(options_[i].help, help_width);
    std::string line(kIndent, ' ');
    line += invocation;
    // With the column at 24, invocations of up to 20 characters share a line with their help,
    // keeping at least two spaces between; longer ones have it start on the next line.
    if (static_cast<int>(invocation.size()) <= action_width && !help_lines.empty()) {
      line.resize(help_position, ' ');
      line += help_lines.front();
      help_lines.erase(help_lines.begin());
    }
    out += line + "\n";
    for (const auto& help_line : help_lines) out += std::string(help_position, ' ') + help_line + "\n";
  }
  if (!epilog_.empty()) {
    out += "\n" + epilog_;
    // The text ends in a newline whether or not the epilog brings its own.
    if (epilog_.back() != '\n') out += "\n";
  }
  return out;
}

}  // namespace kavrel
