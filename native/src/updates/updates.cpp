#include "updates/updates.hpp"

namespace lumra::updates {

// The release feed client is not built yet, so there is nothing to start.
void start(App&) {}

}  // namespace lumra::updates
