/*
 * Checks how arguments are quoted and joined into one Windows command line, using plain string
 * comparisons that need no Windows. The first test covers single arguments, the second the
 * joining.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"

namespace {

using kavrel::platform::quote_windows_argument;
using kavrel::platform::windows_command_line;

struct QuotingCase {
  std::string argument;
  std::string quoted;
};

// Each row is what CommandLineToArgvW and the C runtime split back into the
// argument on the left.
TEST(WindowsCommandLine, QuotesByTheSystemsSplittingRules) {
  const std::vector<QuotingCase> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // Backslashes are literal unless a quote follows them.
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"with space\\", "\"with space\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
      {"\\\\server\\share", "\\\\server\\share"},
      {"caf\xC3\xA9 \xE6\x96\x87\xE6\xA1\xA3", "\"caf\xC3\xA9 \xE6\x96\x87\xE6\xA1\xA3\""},
      {"\xF0\x9F\x93\x84", "\xF0\x9F\x93\x84"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
}

TEST(WindowsCommandLine, JoinsQuotedArgumentsWithOneSpace) {
  EXPECT_EQ(windows_command_line({"C:\\k\\kavrel-service.exe", "--reindex", "", "a b"}),
            "C:\\k\\kavrel-service.exe --reindex \"\" \"a b\"");
  EXPECT_EQ(windows_command_line({}), "");
}

}  // namespace
