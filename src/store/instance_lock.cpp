/*
 * Hands the id to the platform mutex, with the lock directory supplied as a callable, not a path.
 */
#include "store/instance_lock.h"

#include "store/config_loader.h"

namespace kavrel {

SingleInstance::SingleInstance(std::string app_id) : mutex_(std::move(app_id), [] { return get_runtime_base_dir(); }) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::is_already_running() { return !mutex_.try_take(); }

}  // namespace kavrel
