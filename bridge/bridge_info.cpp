#include "bridge/bridge_info.h"

#include "corvane/deployment.h"

namespace corvane::bridge {

BridgeInfo bridge_info(const CardTerminals& terminals) {
  return BridgeInfo{std::string(deployment::version), std::string(deployment::os), terminals.adapter_names()};
}

base::Json to_json(const BridgeInfo& info) {
  base::Json object = base::Json::object();
  object["version"] = info.version;
  object["os"] = info.os;
  object["pos"] = info.pos;
  return object;
}

}  // namespace corvane::bridge
