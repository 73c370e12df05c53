/*
 * Writes an event's payload as compact JSON and hands it to the host.
 */
#include "core/app.hpp"

#include "core/json_writer.hpp"

namespace lumra {

void App::emit(std::string_view event, const Json& payload) { host_.emit(event, compact(payload)); }

}  // namespace lumra
