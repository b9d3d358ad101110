// Where configuration and data go on Windows: APPDATA for both, else the
// roaming folder of the profile.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/locations.h"
#include "platform/text_paths.h"
#include "platform/variables.h"

namespace fs = std::filesystem;
using kavrel::platform::path_from_utf8;
using kavrel::test::Variables;

TEST(Locations, AppDataServesConfigurationAndDataAlike) {
  // Spelled as UTF-8 bytes, so the expected paths below go through path_from_utf8 as well.
  const std::string profile = "C:\\Users\\Zo\xC3\xAB";
  struct Case {
    std::optional<std::string> appdata;
    fs::path want;
  };
  // Without APPDATA the profile is extended, giving its AppData\Roaming folder for both kinds of
  // data.
  const Case cases[] = {
      {"D:\\Roam\\J\xC3\xBCrgen", path_from_utf8("D:\\Roam\\J\xC3\xBCrgen")},
      {std::nullopt, path_from_utf8(profile + "\\AppData\\Roaming")},
  };
  for (const Case& c : cases) {
    Variables vars;
    vars.set("USERPROFILE", profile);
    // A decoy: if the XDG variable were consulted on Windows, config_home would give /not/used and
    // the comparison would fail.
    vars.set("XDG_CONFIG_HOME", "/not/used");
    vars.set("APPDATA", c.appdata);
    EXPECT_EQ(kavrel::platform::config_home(), c.want);
    EXPECT_EQ(kavrel::platform::data_home(), c.want);
  }
}
