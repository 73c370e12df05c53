#pragma once
// Work on the main thread: the window's callbacks and what other threads hand it.
#include <chrono>
#include <functional>

namespace lumra::window {

// Runs `work`; a failure inside a GTK callback cannot unwind through C frames, so
// it is recorded in the crash log and the program ends with status 101.
void run_or_exit(const std::function<void()>& work);

// Any thread: runs `work` on the main thread soon, through run_or_exit.
void on_main(std::function<void()> work);

// Main thread: runs `work` there once `delay` has passed, through run_or_exit.
void after(std::chrono::milliseconds delay, std::function<void()> work);

}  // namespace lumra::window
