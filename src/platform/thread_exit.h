#pragma once
// Work to do when a thread ends, for what the thread keeps for itself.
//
// Use this, not a thread_local object with a destructor. With GCC on Windows
// thread_local variables live in emulated storage that is freed when the
// thread ends, possibly before their destructors run; such a destructor then
// reads freed memory, and the program crashes now and then as its threads
// end. A thread_local plain pointer (or another trivially destructible value)
// is safe everywhere; what it points to is released here.

namespace kavrel::platform {

// Calls `callback(data)` once, when the calling thread ends, after its own
// function has returned. The calls of one thread run in the reverse order of
// their registration. A callback must not touch thread_local variables: on
// Windows their storage may already be gone.
void at_thread_exit(void (*callback)(void*), void* data);

}  // namespace kavrel::platform
