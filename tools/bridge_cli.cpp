#include "tools/bridge_cli.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "bridge/args.h"
#include "bridge/bridge_info.h"
#include "bridge/card_terminals.h"
#include "bridge/printers.h"
#include "bridge/reply.h"
#include "bridge/raw_output.h"
#include "bridge/serial.h"
#include "tools/html_print.h"

namespace corvane::tools {
namespace {

using base::Json;
using bridge::RawArg;

constexpr std::string_view help_text = R"(corvane-bridge: the Corvane device bridge from a terminal

Usage:
  corvane-bridge <command> [<arguments>]
  corvane-bridge --help

<arguments> is one JSON object of named arguments, as the panel sends them
(default {}). A member that is null counts as missing; other members are
ignored. Quote it for your shell: single quotes on Linux, and on Windows
double quotes with the inner quotes doubled or escaped.

The answer is one line of JSON on standard output: the result (null for
commands without one), or an error object {"code": ..., "message": ...}
whose code is no_device, offline, refused, cancelled, unsupported or failed.

Exit status: 0 success, 1 the command answered with an error,
2 usage error (unknown command, arguments not a JSON object).

Commands:
  bridge_info      version, operating system and card-terminal adapters
                     corvane-bridge bridge_info
  printers_list    the printers, with the default marked
                     corvane-bridge printers_list
  serial_ports     the serial ports
                     corvane-bridge serial_ports
  print_raw        send bytes (base64 "data") to a printer, a network printer or a serial port
                     corvane-bridge print_raw '{"target":{"kind":"printer","id":"Kitchen"},"data":"SGVsbG8K"}'
                     corvane-bridge print_raw '{"target":{"kind":"network","host":"192.168.1.50","port":9100},"data":"SGVsbG8K"}'
                     corvane-bridge print_raw '{"target":{"kind":"serial","path":"/dev/ttyUSB0","baud":9600},"data":"SGVsbG8K"}'
  print_html       print an HTML document silently (papers: a4, a4-landscape, a5, a5-landscape, receipt-80, receipt-58);
                   on Linux it opens a hidden print window, so it needs a display
                     corvane-bridge print_html '{"printer":"Kitchen","html":"<h1>Test</h1>","paper":"receipt-80","copies":1}'
  pos_pay          take a card payment through a card-terminal adapter
                     corvane-bridge pos_pay '{"adapter":"terminal-1","amountRial":150000,"reference":"order-42"}'
  pos_cancel       cancel the card payment in progress
                     corvane-bridge pos_cancel

Printer names are as printers_list shows them; "data" is standard base64
(ESC @ "Hello" LF is G0BIZWxsbwo=). On Windows a serial path is a port name
such as COM3.
)";

constexpr std::array<std::string_view, 7> command_names = {
    "bridge_info", "printers_list", "print_raw", "serial_ports", "print_html", "pos_pay", "pos_cancel"};

CliOutcome usage_error(std::string message) {
  return CliOutcome{2, {}, fmt::format("corvane-bridge: {} (see corvane-bridge --help)\n", message)};
}

CliOutcome reply(const bridge::Result<Json>& result) {
  if (result) return CliOutcome{0, base::to_json_text(*result) + "\n", {}};
  return CliOutcome{1, base::to_json_text(bridge::to_json(result.error())) + "\n", {}};
}

// The card-terminal registry of this build: no adapter is installed.
bridge::CardTerminals& card_terminals() {
  static bridge::CardTerminals terminals;
  return terminals;
}

bridge::Result<Json> run_command(std::string_view command, const RawArg& body) {
  const auto arg = [&](std::string_view name) { return bridge::member(body, name); };
  if (command == "bridge_info") return to_json(bridge::bridge_info(card_terminals()));
  if (command == "printers_list") return bridge::result_to_json(bridge::list_printers());
  if (command == "serial_ports") return bridge::result_to_json(bridge::list_serial_ports());
  if (command == "print_raw") return bridge::result_to_json(bridge::print_raw(arg("target"), arg("data")));
  if (command == "print_html") {
    auto request = bridge::parse_html_print_request(arg("printer"), arg("html"), arg("paper"), arg("copies"));
    if (!request) return std::unexpected(request.error());
    if (auto exists = bridge::printer_exists(request->printer); !exists) return std::unexpected(exists.error());
    return bridge::result_to_json(print_html_here(std::move(*request)));
  }
  if (command == "pos_pay") {
    const auto request = bridge::parse_payment_request(arg("adapter"), arg("amountRial"), arg("reference"));
    if (!request) return std::unexpected(request.error());
    return bridge::result_to_json(card_terminals().pos_pay(*request));
  }
  return bridge::result_to_json(card_terminals().pos_cancel());
}

}  // namespace

CliOutcome run_bridge_cli(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return usage_error("a command is required");
  const std::string& command = arguments[0];
  if (command == "--help" || command == "-h" || command == "help") return CliOutcome{0, std::string(help_text), {}};
  if (std::ranges::find(command_names, command) == command_names.end()) {
    return usage_error(fmt::format("unknown command `{}`", command));
  }
  if (arguments.size() > 2) return usage_error("expected one JSON object of arguments after the command");
  RawArg body = Json::object();
  if (arguments.size() == 2) {
    auto parsed = base::parse_json(arguments[1]);
    if (!parsed) return usage_error(fmt::format("the arguments are not JSON: {}", parsed.error()));
    if (!parsed->is_object()) return usage_error("the arguments must be a JSON object");
    body = std::move(*parsed);
  }
  return reply(run_command(command, body));
}

}  // namespace corvane::tools
