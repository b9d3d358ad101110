// The search engine's operations on the user's files and desktop: deletion
// through the trash, opening in the desktop's applications, expiry alerts.
// They need Qt; the queries (engine.cpp) do not, so that kavrelcli's search
// is linked without it.
#include <cstdlib>
#include <map>
#include <optional>

#include <QFile>
#include <QString>
#include <QStringList>

#include "common/console.h"
#include "common/program_dir.h"
#include "common/text.h"
#include "platform/desktop_open.h"
#include "platform/text_paths.h"
#include "search/engine.h"
#include "store/alerts.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace kavrel {
namespace {

// The private library directory of the self-contained distribution form, if
// the program runs from it: <exe dir>/../lib/kavrel on the library path.
std::string private_library_dir() {
  // Both parts must hold: the directory is worked out from the program's place, and the library
  // path must mention it. For /opt/k/bin the text is /opt/k/lib/kavrel; lexically_normal folds the
  // ".." so that it can match the spelling in LD_LIBRARY_PATH. An empty result means nothing has
  // to be taken out of the environment.
  const fs::path programs = program_dir();
  if (programs.empty()) return {};
  const fs::path dir = (programs / ".." / "lib" / "kavrel").lexically_normal();
  const char* library_path = std::getenv("LD_LIBRARY_PATH");
  if (!library_path || std::string(library_path).find(dir.string()) == std::string::npos) return {};
  return dir.string();
}

}  // namespace

// ---- Deleting ----

bool SearchEngine::delete_file(std::string_view raw_path) const {
  // The result follows the database, not the disk: true means an entry was removed there. The disk
  // comes first, so a failed deletion returns early and leaves the entry in place.
  const std::string file_path = trim(raw_path);
  if (file_path.empty()) {
    say("Error: Empty file path provided");
    return false;
  }
  std::error_code ec;
  const fs::path path(file_path);
  // symlink_status looks at the link itself. A link to a directory therefore passes the directory
  // check below, and a dangling link still counts as existing.
  const auto status = fs::symlink_status(path, ec);
  if (fs::is_directory(status)) {
    say("Error: Cannot delete directory: {}", file_path);
    return false;
  }
  if (!fs::exists(status)) {
    say("Warning: File does not exist on disk: {}", file_path);
    // With the file already gone, only its database entry is left to clear.
    try {
      return db_.delete_file(path);
    } catch (const std::exception& e) {
      say("Error removing from database: {}", e.what());
      return false;
    }
  }

  // A link is removed itself, never what it points to.
  if (trash_available()) {
    QFile file(QString::fromStdString(file_path));
    if (!file.moveToTrash()) {
      say("Error deleting file from disk: {}",
          file.errorString().isEmpty() ? std::string("cannot move to trash") : file.errorString().toStdString());
      return false;
    }
    say("Sent to trash: {}", file_path);
  } else {
    // remove returns false without an error code when there was nothing to remove, hence the
    // separate "not removed" text.
    if (!fs::remove(path, ec) || ec) {
      say("Error deleting file from disk: {}", ec ? ec.message() : std::string("not removed"));
      return false;
    }
    say("Permanently deleted: {}", file_path);
  }

  try {
    if (db_.delete_file(path)) {
      say("Removed from database: {}", file_path);
      return true;
    }
    say("Warning: File deleted but not found in database: {}", file_path);
    return false;
  } catch (const std::exception& e) {
    say("Error removing from database: {}", e.what());
    return false;
  }
}

// Deletes every file of one duplicate group but the first or the last, each through delete_file.
// The groups are searched for afresh on each call, so group_index is a position in the list as it
// stands now, not in one fetched before an earlier deletion.
SearchEngine::Record SearchEngine::delete_duplicate_group(std::int64_t group_index, bool keep_first) const {
  const auto groups = find_duplicates(30);
  // The negative check comes before the cast to an unsigned index, which would turn -1 into a huge
  // number.
  if (group_index < 0 || group_index >= static_cast<std::int64_t>(groups.size()))
    return {{"deleted_count", 0}, {"kept_path", nullptr}, {"errors", {"Invalid group index"}}};
  const auto& group = groups[static_cast<std::size_t>(group_index)];
  if (group.empty()) return {{"deleted_count", 0}, {"kept_path", nullptr}, {"errors", {"Empty group"}}};

  // Needs the empty check above, since size() - 1 would wrap around at 0. With three files and
  // keep_first false, index 2 is kept.
  const std::size_t kept = keep_first ? 0 : group.size() - 1;
  int deleted = 0;
  json errors = json::array();
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i == kept) continue;
    const std::string path = group[i].value("file_path", "");
    // A failure is recorded and the loop goes on, so one stubborn file does not hold up the rest.
    if (delete_file(path)) ++deleted;
    else errors.push_back("Failed to delete: " + path);
  }
  return {{"deleted_count", deleted}, {"kept_path", group[kept].value("file_path", "")}, {"errors", errors}};
}

// ---- Opening in the desktop's applications ----

std::vector<std::pair<std::string, std::string>> SearchEngine::_external_launch_env(
    const std::vector<std::pair<std::string, std::string>>& environment, const std::string& private_lib_dir) {
  // An empty directory must stop here: find("") matches any text, so every variable would lose all
  // its entries.
  if (private_lib_dir.empty()) return environment;
  std::map<std::string, std::string> values(environment.begin(), environment.end());
  // Changes go into a copy, because the loop walks values and still looks up _ORIG entries there.
  std::map<std::string, std::string> result = values;
  for (const auto& [name, value] : values) {
    // An _ORIG variable is dealt with at its base name; one without a base variable stays as it
    // is.
    if (name.size() >= 5 && name.ends_with("_ORIG")) continue;
    std::string candidate = value;
    // The _ORIG value takes the place of the current one and the helper variable goes: with
    // LD_LIBRARY_PATH=/opt/k/lib/kavrel and LD_LIBRARY_PATH_ORIG=/usr/lib, the result holds only
    // LD_LIBRARY_PATH=/usr/lib.
    if (auto original = values.find(name + "_ORIG"); original != values.end()) {
      candidate = original->second;
      result.erase(original->first);
    }
    if (candidate.find(private_lib_dir) == std::string::npos) {
      result[name] = candidate;
      continue;
    }
    // Rebuilds the colon-separated list without the private entries: /opt/k/lib/kavrel:/usr/lib
    // becomes /usr/lib. The loop condition uses <= so that the empty entry after a trailing colon
    // is still visited.
    std::string kept;
    std::size_t start = 0;
    while (start <= candidate.size()) {
      const auto colon = candidate.find(':', start);
      const std::string entry = candidate.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (entry.find(private_lib_dir) == std::string::npos) kept += (kept.empty() ? "" : ":") + entry;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // A variable that held nothing but private entries is removed rather than passed on empty.
    if (kept.empty()) result.erase(name);
    else result[name] = kept;
  }
  return {result.begin(), result.end()};
}

// What xdg-open and the programs it starts get: this environment, less the
// private library folder of a self-contained installation; nullopt when
// there is none to take out.
static std::optional<platform::Environment> launch_environment() {
  const std::string private_dir = private_library_dir();
  if (private_dir.empty()) return std::nullopt;
  return SearchEngine::_external_launch_env(platform::current_environment(), private_dir);
}

// A missing file gives false without a message; a failed launch is reported as well. True says
// only that the request was handed over without an exception.
bool SearchEngine::open_file(const std::string& file_path) const {
  std::error_code ec;
  if (!fs::exists(file_path, ec)) return false;
  try {
    platform::open_in_desktop(platform::path_from_utf8(file_path), launch_environment());
    return true;
  } catch (const std::exception& e) {
    say("Error opening file {}: {}", file_path, e.what());
    return false;
  }
}

bool SearchEngine::open_folder(const std::string& file_path) const {
  std::error_code ec;
  if (!fs::exists(file_path, ec)) return false;
  fs::path folder = fs::path(file_path).parent_path();
  // A bare name such as a.txt has no parent part; its folder is the current directory.
  if (folder.empty()) folder = ".";
  if (!fs::exists(folder, ec)) return false;
  try {
    // The file's own path is passed on, not the folder's; the folder was needed only for the check
    // above.
    platform::reveal_in_folder(platform::path_from_utf8(file_path), launch_environment());
    return true;
  } catch (const std::exception& e) {
    say("Error opening folder for {}: {}", file_path, e.what());
    return false;
  }
}

// ---- Alerts ----

std::vector<SearchEngine::Record> SearchEngine::get_alerts() const { return ExpiryAlerts().check_alerts(); }

// Counts only the alerts marked expired or critical, so it can be lower than the size of
// get_alerts(). If the alerts cannot be read, the error is reported and the count is 0.
int SearchEngine::get_alert_count() const {
  try {
    int count = 0;
    for (const auto& alert : get_alerts()) {
      const std::string urgency = alert.value("urgency", "");
      if (urgency == "expired" || urgency == "critical") ++count;
    }
    return count;
  } catch (const std::exception& e) {
    say("Error getting alert count: {}", e.what());
    return 0;
  }
}

}  // namespace kavrel
