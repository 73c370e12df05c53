#pragma once
// The JSON value of every argument, reply and event: its keys keep their order.
#include <nlohmann/json_fwd.hpp>

namespace lumra {

using Json = nlohmann::ordered_json;

}  // namespace lumra
