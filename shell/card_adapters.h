// The card-terminal adapters installed in this build.
#pragma once

#include <memory>
#include <vector>

#include "bridge/card_terminals.h"

namespace corvane::shell {

// Fixed at start-up. A release build installs none.
std::vector<std::shared_ptr<bridge::PosAdapter>> card_terminal_adapters();

}  // namespace corvane::shell
