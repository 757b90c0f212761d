#include "shell/card_adapters.h"

namespace corvane::shell {

std::vector<std::shared_ptr<bridge::PosAdapter>> card_terminal_adapters() { return {}; }

}  // namespace corvane::shell
