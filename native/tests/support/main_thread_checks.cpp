// Every test process checks the main-thread rules, which a release build leaves
// unchecked. Linked into each test as an object of its own (nothing calls it).
#include "platform/main_thread.hpp"

namespace {

const bool checked = (lumra::platform::enable_main_thread_checks(), true);

}  // namespace
