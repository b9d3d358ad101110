// The general option parser: prefixes, values, errors and the help layout.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cli_parser.h"
#include "platform/text_paths.h"

using kavrel::CommandLineParser;
using Kind = CommandLineParser::Outcome::Kind;

namespace {

// The names overlap on purpose: --go is a prefix of --go-fast, and --version and --verbose share
// "--ver". --config is given no value name, so the help has to derive CONFIG from the option.
CommandLineParser sample_parser() {
  CommandLineParser parser("prog", "A sample program", "Examples:\n  prog --go   # keep   these  spaces\n");
  parser.add_version({"--version"}, "prog 1.0")
      .add_flag({"--go"}, "Go")
      .add_flag({"--go-fast"}, "Go fast")
      .add_flag({"--verbose", "-v"}, "Verbose")
      .add_option({"--file"}, "A file", "PATH")
      .add_option({"--config", "-c"}, "A config");
  return parser;
}

}  // namespace

TEST(CommandLineParser, ParsesFlagsValuesAndPrefixes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> flags;
    std::string file;    // expected value of --file, "-" when absent
    std::string config;  // expected value of --config, "-" when absent
  };
  // "--go-f" fits only --go-fast, whose key has an underscore for the inner dash. "--fi=x=y"
  // splits at the first '=' only, and "--file=" gives a value that is present but empty. A
  // repeated option keeps its last value. In "-vcx" the flag v is followed by c, which takes the
  // rest, "x", as its value. A lone "-" is accepted as a value.
  const std::vector<Case> cases = {
      {{}, {}, "-", "-"},
      {{"--go"}, {"go"}, "-", "-"},
      {{"--go-f"}, {"go_fast"}, "-", "-"},
      {{"--verb", "-v"}, {"verbose"}, "-", "-"},
      {{"--file", "a b.pdf"}, {}, "a b.pdf", "-"},
      {{"--fi=x=y"}, {}, "x=y", "-"},
      {{"--file="}, {}, "", "-"},
      {{"-c", "one", "--config", "two"}, {}, "-", "two"},
      {{"-cvalue"}, {}, "-", "value"},
      {{"-vc", "x"}, {"verbose"}, "-", "x"},
      {{"-vcx"}, {"verbose"}, "-", "x"},
      {{"--conf", "-"}, {}, "-", "-"},
  };
  const CommandLineParser parser = sample_parser();
  for (const auto& c : cases) {
    auto outcome = parser.try_parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Fatal, because the arguments checked below mean nothing unless parsing succeeded. The joined
    // arguments tell which row failed.
    ASSERT_EQ(outcome.kind, Kind::Parsed) << joined << outcome.text;
    // All three flags are checked in each row, so a prefix that sets the wrong one, or one too
    // many, is caught.
    for (const char* key : {"go", "go_fast", "verbose"}) {
      bool expected = std::find(c.flags.begin(), c.flags.end(), key) != c.flags.end();
      EXPECT_EQ(outcome.args.flag(key), expected) << joined << key;
    }
    // The "-" fallback keeps an absent option apart from an empty value.
    EXPECT_EQ(outcome.args.value_or("file", "-"), c.file) << joined;
    EXPECT_EQ(outcome.args.value_or("config", "-"), c.config) << joined;
  }
}

TEST(CommandLineParser, ErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unknown arguments are gathered into one message, "-x stray", not reported one at a time. An
  // option never serves as another's value, so "--file --go" lacks one. An option with two names
  // is reported under both. In "-vx" the known v is taken off and only -x is left to complain
  // about.
  const std::vector<Case> cases = {
      {{"--nope"}, "unrecognized arguments: --nope"},
      {{"-x", "stray"}, "unrecognized arguments: -x stray"},
      {{"--g"}, "ambiguous option: --g could match --go, --go-fast"},
      {{"--file"}, "argument --file: expected one argument"},
      {{"--file", "--go"}, "argument --file: expected one argument"},
      {{"-c"}, "argument --config/-c: expected one argument"},
      {{"--go=1"}, "argument --go: ignored explicit argument '1'"},
      {{"-vx"}, "unrecognized arguments: -x"},
  };
  const CommandLineParser parser = sample_parser();
  for (const auto& c : cases) {
    auto outcome = parser.try_parse(c.args);
    EXPECT_EQ(outcome.kind, Kind::Error) << c.message;
    EXPECT_EQ(outcome.text, c.message);
  }
}

TEST(CommandLineParser, HelpVersionAndExactNameWinsOverPrefix) {
  const CommandLineParser parser = sample_parser();
  // Help wins although --go came first, and "--he" finds --help, which sample_parser does not add:
  // the parser brings it itself.
  EXPECT_EQ(parser.try_parse({"--go", "--he"}).kind, Kind::Help);
  auto version = parser.try_parse({"--vers"});
  EXPECT_EQ(version.kind, Kind::Version);
  // The parser adds the newline to the text given to add_version.
  EXPECT_EQ(version.text, "prog 1.0\n");
  // "--ver" could be --version or --verbose.
  EXPECT_EQ(parser.try_parse({"--ver"}).kind, Kind::Error);
  // "--go" is a full name even though "--go-fast" starts with it.
  auto exact = parser.try_parse({"--go"});
  EXPECT_TRUE(exact.args.flag("go"));
  EXPECT_FALSE(exact.args.flag("go_fast"));
}

TEST(CommandLineParser, PositionalsAndUnknownOptionsWhenAllowed) {
  CommandLineParser parser("win", "Window");
  parser.add_flag({"--hidden"}, "Hidden").allow_positionals("FILE");
  // After "--" everything is positional, even what looks like an option; the "--" itself is not
  // kept in rest().
  auto outcome = parser.try_parse({"a", "--hidden", "--", "--not-an-option"});
  ASSERT_EQ(outcome.kind, Kind::Parsed);
  EXPECT_TRUE(outcome.args.flag("hidden"));
  EXPECT_EQ(outcome.args.rest(), (std::vector<std::string>{"a", "--not-an-option"}));

  // Allowing positionals does not let unknown options through: by default they are still an error.
  // KeepUnknown puts them into rest() instead.
  EXPECT_EQ(parser.try_parse({"-platform", "offscreen"}).kind, Kind::Error);
  auto kept = parser.try_parse({"--hidden", "-platform"}, CommandLineParser::ParseMode::KeepUnknown);
  ASSERT_EQ(kept.kind, Kind::Parsed);
  EXPECT_EQ(kept.args.rest(), (std::vector<std::string>{"-platform"}));
}

TEST(CommandLineParser, HelpLayout) {
  // Fixes the width before the help is formatted, so the expected text does not depend on the
  // terminal. The first usage line is 73 characters; [--config CONFIG] would take it to 91, so it
  // wraps and is indented to the end of "usage: prog ".
  kavrel::platform::set_environment_value("COLUMNS", "80");
  const std::string help = sample_parser().format_help();
  // Help texts start at column 24. "--config CONFIG, -c CONFIG" with its indent takes 28, so its
  // text moves to the next line. The closing examples keep their own spacing instead of being
  // wrapped.
  EXPECT_EQ(help,
            "usage: prog [-h] [--version] [--go] [--go-fast] [--verbose] [--file PATH]\n"
            "            [--config CONFIG]\n"
            "\n"
            "A sample program\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --version             show program's version number and exit\n"
            "  --go                  Go\n"
            "  --go-fast             Go fast\n"
            "  --verbose, -v         Verbose\n"
            "  --file PATH           A file\n"
            "  --config CONFIG, -c CONFIG\n"
            "                        A config\n"
            "\n"
            "Examples:\n"
            "  prog --go   # keep   these  spaces\n");
}

TEST(CommandLineParser, LongHelpTextsWrapToTheTerminal) {
  // Forces a wrap: the first help line ends at 37 characters with "five", and " six" would make it
  // 41. The second line is indented to where the text began.
  kavrel::platform::set_environment_value("COLUMNS", "40");
  CommandLineParser parser("p");
  parser.add_flag({"--x"}, "one two three four five six seven eight nine ten");
  const std::string help = parser.format_help();
  // Undone before the check, so the narrow width does not carry over into other tests of the same
  // process.
  kavrel::platform::set_environment_value("COLUMNS", std::nullopt);
  EXPECT_NE(help.find("  --x         one two three four five\n"
                      "              six seven eight nine ten\n"),
            std::string::npos)
      << help;
}
