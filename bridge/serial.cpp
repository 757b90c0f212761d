/*
 * Holds the serial code that makes no system calls: writing a listed port as JSON, choosing the
 * panel commands' options and turning a SerialError into the bridge's Error.
 */
#include "bridge/serial.h"

#include "corvane/deployment.h"

namespace corvane::bridge {

base::Json to_json(const SerialPortEntry& port) {
  base::Json object = base::Json::object();
  object["path"] = port.path;
  object["name"] = port.name;
  return object;
}

SerialOptions panel_serial_options() {
  SerialOptions options;
  options.accept_pseudo_terminals = deployment::pseudo_terminal_ports;
  return options;
}

Error error_from_serial(std::string_view label, const SerialError& error) {
  ErrorCode code = ErrorCode::failed;
  // The kinds invalid_input and unknown keep `failed`.
  if (error.kind == SerialErrorKind::no_device) code = ErrorCode::no_device;
  else if (error.kind == SerialErrorKind::io) code = code_for(error.io_kind);
  std::string message;
  message.append(label).append(": ").append(error.description);
  return Error{std::move(message), code};
}

}  // namespace corvane::bridge
