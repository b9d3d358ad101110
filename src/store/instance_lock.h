#pragma once
// Per-user single-instance lock (platform/instance_mutex.h): on Linux flock on
// <base>/<id>.lock with <base> the runtime base directory, held for the
// object's life; on Windows a named mutex <id>, held until the process ends.
// Ids in use: "kavrelcli", "kavrelcli_maintenance", "kavrel".
// Failure to create the directory or open the file throws.

#include <string>

#include "platform/instance_mutex.h"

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
  platform::InstanceMutex mutex_;
};

}  // namespace kavrel
