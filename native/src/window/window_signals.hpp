#pragma once
// The signals that ask the program to end.
#include <chrono>
#include <functional>

namespace lumra::window {

// How long the page has to send the copies of its unsaved tabs.
inline constexpr std::chrono::milliseconds ending_answer_limit{1000};

// SIGTERM (`kill PID`), SIGINT (Ctrl+C in the terminal that started the program)
// and SIGHUP (a logout) end the event loop as closing the window does, so the exit
// hook runs; there is nobody to ask. The first of them asks the page first, through
// `ask_page`, for the copies of unsaved text it has not sent yet: the loop ends once
// the page calls the `done` it was given (from any thread), or after
// ending_answer_limit, and meanwhile runs, so that those copies arrive. A second
// signal ends it at once.
void quit_on_signals(std::function<void(std::function<void()> done)> ask_page);

}  // namespace lumra::window
