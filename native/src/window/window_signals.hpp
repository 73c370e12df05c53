#pragma once
// The signals that ask the program to end.

namespace lumra::window {

// SIGTERM (`kill PID`), SIGINT (Ctrl+C in the terminal that started the program)
// and SIGHUP (a logout) end the event loop as closing the window does, so the exit
// hook runs; there is nobody to ask.
void quit_on_signals();

}  // namespace lumra::window
