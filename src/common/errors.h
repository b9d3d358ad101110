#pragma once
// Error kinds that callers tell apart.

#include <stdexcept>

namespace kavrel {

// Something the configuration names is not on disk (a watched folder, a model
// file). The service reports it as a configuration error.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kavrel
