// The Debian package that `cpack` makes from this build: control fields and
// dependencies, the file list, the control archive, lintian's verdict, and an
// install and removal with dpkg into a scratch root.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/install_layout.h"
#include "support/run_program.h"

namespace fs = std::filesystem;
using kavrel::test::control_field;
using kavrel::test::ProgramResult;
using kavrel::test::read_file_text;
using kavrel::test::run_program;

namespace {

// "-rwxr-xr-x" -> 0755
unsigned permission_bits(const std::string& mode) {
  // Index 0 holds the file type and is skipped. Each later character shifts in one bit, so "r-x"
  // becomes 101, or 5. Whatever is not '-' counts as set, so 's' reads the same as 'x'.
  unsigned bits = 0;
  for (size_t i = 1; i < 10 && i < mode.size(); ++i) bits = (bits << 1) | (mode[i] != '-' ? 1u : 0u);
  return bits;
}

// Package names of a Depends field, without versions or alternatives' bars.
std::set<std::string> package_names(const std::string& field) {
  std::set<std::string> names;
  // A name counts only at the start of the field or after a comma or bar, which keeps versions
  // out: "libc6 (>= 2.34), foo | bar" gives libc6, foo and bar. The pattern is a named object
  // because the iterator keeps a pointer to it.
  const std::regex name("(^|[,|]) *([a-z0-9][a-z0-9.+-]+)");
  for (auto it = std::sregex_iterator(field.begin(), field.end(), name); it != std::sregex_iterator(); ++it)
    names.insert((*it)[2]);
  return names;
}

// One package for the whole suite, made from the build's CPack configuration
// into a directory of its own (nothing is compiled again).
class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "kavrel-package-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern names the real directory only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    work_ = new fs::path(pattern);
    const ProgramResult cpack =
        run_program(CPACK_PATH, {"--config", KAVREL_BINARY_DIR "/CPackConfig.cmake", "-B", work_->string()},
                    std::chrono::seconds(600));
    ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
    // Looks only at the top level of the -B directory, not into the subdirectories.
    for (const auto& entry : fs::directory_iterator(*work_)) {
      if (entry.path().extension() == ".deb") deb_ = new fs::path(entry.path());
    }
    ASSERT_NE(deb_, nullptr) << cpack.out;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*work_, ec);
    // deb_ is still null when cpack failed or made no package; deleting a null pointer does
    // nothing.
    delete deb_;
    delete work_;
  }

  // Appends the package path as the last argument, which suits -f and -c. The -e and -x actions
  // take a target directory after the package, so their tests call run_program directly.
  static ProgramResult dpkg_deb(std::vector<std::string> args) {
    args.push_back(deb_->string());
    return run_program(DPKG_DEB_PATH, args, std::chrono::seconds(120));
  }

  // Shared by the suite. Tests that unpack or install use their own subdirectories here (control,
  // tree, root), so they do not meet each other's files.
  static inline fs::path* work_ = nullptr;
  static inline fs::path* deb_ = nullptr;
};

TEST_F(DebianPackage, ControlFieldsAndComputedDependencies) {
  // Without field names, -f prints the whole control file.
  const ProgramResult info = dpkg_deb({"-f"});
  ASSERT_EQ(info.status, 0) << info.err;
  const std::string& control = info.out;
  const ProgramResult arch = run_program(DPKG_PATH, {"--print-architecture"});
  EXPECT_EQ(control_field(control, "Package"), "kavrel");
  EXPECT_EQ(control_field(control, "Version"), KAVREL_VERSION);
  // control_field returns the value without its line end, while dpkg prints one, hence the added
  // newline.
  EXPECT_EQ(control_field(control, "Architecture") + "\n", arch.out);
  EXPECT_EQ(deb_->filename().string(),
            "kavrel_" KAVREL_VERSION "_" + control_field(control, "Architecture") + ".deb");
  EXPECT_EQ(control_field(control, "Section"), "utils");
  EXPECT_EQ(control_field(control, "Priority"), "optional");
  EXPECT_TRUE(std::regex_match(control_field(control, "Maintainer"), std::regex(".+ <[^ ]+@[^ ]+>")));
  // An absent field gives an empty string, on which stol throws, so that fails the test as well.
  EXPECT_GT(std::stol(control_field(control, "Installed-Size")), 0);
  // A summary line and an extended description below it.
  EXPECT_NE(control.find("Description: private document indexer with local language models\n Kavrel "),
            std::string::npos)
      << control;

  const std::set<std::string> depends = package_names(control_field(control, "Depends"));
  // The OCR data, named by hand; the libraries, found by dpkg-shlibdeps in the binaries.
  for (const char* wanted : {"tesseract-ocr-eng", "tesseract-ocr-osd", "libc6", "libstdc++6", "libqt6core6",
                             "libqt6widgets6", "libqt6svg6", "libtesseract5", "libsqlite3-0", "libcurl4"})
    EXPECT_TRUE(depends.count(wanted)) << wanted << " missing from " << control_field(control, "Depends");
  // Development packages are for building; a run-time dependency on one would pull in headers for
  // each user.
  for (const std::string& name : depends) {
    EXPECT_FALSE(std::regex_search(name, std::regex("-dev$"))) << name;
  }
  // control_field returns an empty string for an absent field, so this asks that none of these
  // relations is declared.
  for (const char* field : {"Pre-Depends", "Conflicts", "Replaces", "Provides"})
    EXPECT_EQ(control_field(control, field), "") << field;
}

TEST_F(DebianPackage, CarriesTheInstalledFilesOwnedByRoot) {
  const ProgramResult list = dpkg_deb({"-c"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::map<std::string, unsigned> files;
  std::istringstream lines(list.out);
  std::string mode, owner, size, date, time, path;
  // Reads six words per line, so it relies on paths without spaces. A symbolic link's line carries
  // extra words for its target, which would shift the fields read after it.
  while (lines >> mode >> owner >> size >> date >> time >> path) {
    SCOPED_TRACE(path);
    EXPECT_EQ(owner, "root/root");
    if (mode[0] == 'd') {
      EXPECT_EQ(permission_bits(mode), 0755u);
    } else {
      // Anything that is neither a directory nor a regular file is recorded as 0, a mode no layout
      // entry has, so the comparison below fails on it.
      files[path.substr(2)] = mode[0] == '-' ? permission_bits(mode) : 0;  // "./usr/..." -> "usr/..."
    }
  }
  EXPECT_EQ(files, kavrel::test::installed_files());
}

TEST_F(DebianPackage, NoMaintainerScriptsAndTheAutostartEntryIsAConfigurationFile) {
  const fs::path control = *work_ / "control";
  const ProgramResult unpack = run_program(DPKG_DEB_PATH, {"-e", deb_->string(), control.string()});
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  std::set<std::string> members;
  // The exact set is compared, so an added postinst or prerm fails the test just as a lost
  // conffiles does.
  for (const auto& entry : fs::directory_iterator(control)) members.insert(entry.path().filename().string());
  // Nothing enables the user service or touches the user's data on install or removal.
  EXPECT_EQ(members, (std::set<std::string>{"conffiles", "control", "md5sums"}));
  EXPECT_EQ(read_file_text(control / "conffiles"), "/etc/xdg/autostart/kavrelcli.desktop\n");
}

TEST_F(DebianPackage, ChangelogNamesThePackagedVersion) {
  const fs::path unpacked = *work_ / "tree";
  // -x only unpacks the tree; it records nothing in a dpkg database.
  const ProgramResult unpack = run_program(DPKG_DEB_PATH, {"-x", deb_->string(), unpacked.string()});
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  const ProgramResult changelog =
      run_program(GZIP_PATH, {"-dc", (unpacked / "usr/share/doc/kavrel/changelog.gz").string()});
  ASSERT_EQ(changelog.status, 0) << changelog.err;
  // The newest entry stands first in a Debian changelog, so the first line carries the version
  // being packaged.
  EXPECT_EQ(changelog.out.substr(0, changelog.out.find('\n')),
            "kavrel (" KAVREL_VERSION ") unstable; urgency=medium");
}

TEST_F(DebianPackage, LintianReportsNoErrors) {
  ASSERT_STRNE(LINTIAN_PATH, "") << "lintian is missing (scripts/setup.sh installs it)";
  // With --fail-on error, warnings and lesser tags leave the exit status at zero.
  const ProgramResult lintian =
      run_program(LINTIAN_PATH, {"--fail-on", "error", deb_->string()}, std::chrono::seconds(600));
  EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
  // Error tags start a line with "E: "; the explicit newline alternative finds them below the
  // first line too.
  EXPECT_FALSE(std::regex_search(lintian.out, std::regex("(^|\n)E: "))) << lintian.out;
}

// dpkg into a scratch root: after "remove" nothing of the package is left in
// /usr, only the autostart entry as a configuration file; "purge" takes that too.
TEST_F(DebianPackage, RemovalLeavesNothingInUsr) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root to give the files their owner";
  const fs::path root = *work_ / "root";
  // dpkg does not start on an empty root: it expects its database directories and a status file,
  // which may be empty.
  for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
    fs::create_directories(root / dir);
  for (const char* file : {"var/lib/dpkg/status", "var/lib/dpkg/available"})
    std::ofstream(root / file).flush();
  auto dpkg = [&](std::vector<std::string> args) {
    // The options go in front of the action. The scratch database knows no other package, so no
    // dependency can be met there and --force-depends is needed to install at all.
    args.insert(args.begin(), {"--root=" + root.string(), "--force-depends", "--force-script-chrootless"});
    return run_program(DPKG_PATH, args, std::chrono::seconds(120));
  };
  auto files_in = [&](const char* dir) {
    std::set<std::string> names;
    // The recursive iterator in files_below throws on a missing directory, and usr is expected to
    // be gone after removal.
    if (!fs::exists(root / dir)) return names;
    for (const auto& [path, bits] : kavrel::test::files_below(root / dir)) names.insert(path);
    return names;
  };

  const ProgramResult install = dpkg({"--install", deb_->string()});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  // Compares only the number of files; CarriesTheInstalledFilesOwnedByRoot checks names and modes.
  EXPECT_EQ(files_in("usr").size() + files_in("etc").size(), kavrel::test::installed_files().size());

  const ProgramResult remove = dpkg({"--remove", "kavrel"});
  ASSERT_EQ(remove.status, 0) << remove.out << remove.err;
  EXPECT_EQ(files_in("usr"), std::set<std::string>{});
  // files_in skips directories, so leftover empty ones show up only here.
  EXPECT_FALSE(fs::exists(root / "usr")) << "no empty directories either";
  EXPECT_EQ(files_in("etc"), std::set<std::string>{"xdg/autostart/kavrelcli.desktop"});

  const ProgramResult purge = dpkg({"--purge", "kavrel"});
  ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_EQ(files_in("etc"), std::set<std::string>{});
}

}  // namespace
