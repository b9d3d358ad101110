#include "common/cancellation.h"

#include <utility>

namespace kavrel {
namespace {

// The innermost scope's token: a plain pointer, since a thread_local with a
// destructor is not safe on every system (see platform/thread_exit.h).
thread_local const std::stop_token* current = nullptr;

}  // namespace

CancellationScope::CancellationScope(std::stop_token token)
    : token_(std::move(token)), previous_(std::exchange(current, &token_)) {}

CancellationScope::~CancellationScope() { current = previous_; }

std::stop_token current_stop_token() { return current ? *current : std::stop_token(); }

bool cancellation_requested() { return current && current->stop_requested(); }

}  // namespace kavrel
