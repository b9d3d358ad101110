// Where configuration and data go on Linux: the XDG variables, else the home.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/locations.h"
#include "platform/text_paths.h"
#include "platform/variables.h"

namespace fs = std::filesystem;
using kavrel::test::Variables;

TEST(Locations, XdgVariablesWinAndEmptyOnesCountAsUnset) {
  struct Case {
    // nullopt means the variable is not set at all, which is a different input from one set to an
    // empty string.
    std::optional<std::string> config, data;
    fs::path want_config, want_data;
  };
  // The last two rows expect the same folders: with HOME at /home/u, both unset and empty give
  // /home/u/.config and /home/u/.local/share.
  const Case cases[] = {
      {"/x/conf", "/x/data", "/x/conf", "/x/data"},
      {std::nullopt, std::nullopt, "/home/u/.config", "/home/u/.local/share"},
      {"", "", "/home/u/.config", "/home/u/.local/share"},
  };
  for (const Case& c : cases) {
    Variables vars;
    vars.set("HOME", "/home/u");
    vars.set("XDG_CONFIG_HOME", c.config);
    vars.set("XDG_DATA_HOME", c.data);
    EXPECT_EQ(kavrel::platform::config_home(), c.want_config);
    EXPECT_EQ(kavrel::platform::data_home(), c.want_data);
  }
}
