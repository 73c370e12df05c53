#pragma once
#include <set>
#include <string>

#include "core/poison.hpp"

namespace lumra::ai {

// Ids of chat requests the user stopped.
struct ChatState {
  Poisonable<std::set<std::string>> cancelled;
};

}  // namespace lumra::ai
