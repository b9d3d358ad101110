#pragma once
// Per-user single-instance lock: flock on <base>/<id>.lock, held for the
// object's life. Ids in use: "kavrelcli", "kavrelcli_maintenance", "kavrel".
// Failure to create the directory or open the file throws.

#include <string>

namespace kavrel {

class SingleInstance {
 public:
  explicit SingleInstance(std::string app_id);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock if it can: false means this object now holds it,
  // true means another holder (process or object) has it.
  bool is_already_running();

 private:
  std::string app_id_;
  int fd_ = -1;  // open while the lock is held
};

}  // namespace kavrel
