// What the bridge tells the panel about itself.
#pragma once

#include <string>
#include <vector>

#include "bridge/card_terminals.h"
#include "base/json.h"

namespace corvane::bridge {

struct BridgeInfo {
  std::string version;  // semantic-version text
  std::string os;       // "windows" or "linux"
  std::vector<std::string> pos;  // card-terminal adapter names, in registry order
};

// This build's version and OS, with the registry's adapters.
BridgeInfo bridge_info(const CardTerminals& terminals);

// {"version": ..., "os": ..., "pos": [...]}
base::Json to_json(const BridgeInfo& info);

}  // namespace corvane::bridge
