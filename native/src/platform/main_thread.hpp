#pragma once
// What a comment says runs on the main thread only (the toolkit's objects, state
// the window's callbacks share without a lock) starts with check_main_thread():
// called from any other thread it ends the program, naming the function, instead
// of racing. The checks are on in debug builds and where the tests turn them on;
// a release build leaves them off, a wrong thread must not end a user's session.
#include <source_location>

namespace lumra::platform {

// Aborts with the caller's name when the checks are on and this is not the main
// thread: the process's first, whose id is the process's.
void check_main_thread(std::source_location caller = std::source_location::current());

// Turns the checks on in a build with NDEBUG too: for the tests and the test builds.
void enable_main_thread_checks();

}  // namespace lumra::platform
