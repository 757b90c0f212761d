#include "bridge/command_table.h"

#include <algorithm>
#include <array>

#include "bridge/bridge_info.h"
#include "bridge/device_exchange.h"
#include "bridge/printers.h"
#include "bridge/raw_output.h"
#include "bridge/receipt_status.h"
#include "bridge/reply.h"
#include "bridge/serial.h"

namespace corvane::bridge {
namespace {

using base::Json;

Result<CommandWork> bridge_info_work(CommandArguments, const CommandContext& context) {
  return CommandWork{[terminals = context.terminals] { return Result<Json>(to_json(bridge_info(*terminals))); }};
}

Result<CommandWork> printers_list_work(CommandArguments, const CommandContext&) {
  return CommandWork{[] { return result_to_json(list_printers()); }};
}

// A serial port a device stream holds takes no other bytes: refused before
// the command's own checks see the target, which a target they would refuse
// passes untouched.
Result<void> ensure_port_free(const std::shared_ptr<DeviceStreams>& streams, const RawArg& target) {
  if (!streams) return {};
  const auto output = parse_target(target);
  if (!output) return {};
  return streams->ensure_not_streaming(*output);
}

// The raw values go into the job: they are checked there, with the device work.
Result<CommandWork> print_raw_work(CommandArguments arguments, const CommandContext& context) {
  return CommandWork{[streams = context.streams, target = arguments[0], data = arguments[1]]() -> Result<Json> {
    if (auto free = ensure_port_free(streams, target); !free) return std::unexpected(std::move(free.error()));
    return result_to_json(print_raw(target, data));
  }};
}

// Checked in the job too, with the device work, as print_raw's are.
Result<CommandWork> device_exchange_work(CommandArguments arguments, const CommandContext& context) {
  return CommandWork{[streams = context.streams, target = arguments[0], data = arguments[1],
                      read = arguments[2]]() -> Result<Json> {
    if (auto free = ensure_port_free(streams, target); !free) return std::unexpected(std::move(free.error()));
    return device_exchange(target, data, read);
  }};
}

// The target is checked in the job, as print_raw's is.
Result<CommandWork> receipt_printer_status_work(CommandArguments arguments, const CommandContext& context) {
  return CommandWork{[streams = context.streams, target = arguments[0]]() -> Result<Json> {
    if (auto free = ensure_port_free(streams, target); !free) return std::unexpected(std::move(free.error()));
    return receipt_printer_status(target);
  }};
}

Result<std::shared_ptr<DeviceStreams>> streams_of(const CommandContext& context) {
  if (!context.streams) return failed("device streams are not available here");
  return context.streams;
}

// The target as print_raw reads it, then the framing, in the job: opening
// connects, which may take the connection's time limit.
Result<CommandWork> device_open_work(CommandArguments arguments, const CommandContext& context) {
  auto streams = streams_of(context);
  if (!streams) return std::unexpected(std::move(streams.error()));
  return CommandWork{[streams = std::move(*streams), caller = context.caller, target = arguments[0],
                      framing = arguments[1]]() -> Result<Json> {
    const auto output = parse_target(target);
    if (!output) return std::unexpected(output.error());
    const auto frames = parse_framing(framing);
    if (!frames) return std::unexpected(frames.error());
    auto id = streams->open(caller, *output, *frames);
    if (!id) return std::unexpected(std::move(id.error()));
    Json answer = Json::object();
    answer["stream"] = std::move(*id);
    return answer;
  }};
}

// Waits on the stream, not on a thread: the reactor answers.
Result<CommandWork> device_read_work(CommandArguments arguments, const CommandContext& context) {
  auto streams = streams_of(context);
  if (!streams) return std::unexpected(std::move(streams.error()));
  auto id = require_string("stream", arguments[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto wait = parse_read_wait(arguments[1]);
  if (!wait) return std::unexpected(wait.error());
  CommandWork work;
  work.start = [streams = std::move(*streams), caller = context.caller, id = std::move(*id),
                wait = *wait](CommandCompletion done) {
    streams->read(caller, id, wait, [done = std::move(done)](Result<StreamRead> read) mutable {
      done(result_to_json(std::move(read)));
    });
  };
  return work;
}

Result<CommandWork> device_write_work(CommandArguments arguments, const CommandContext& context) {
  auto streams = streams_of(context);
  if (!streams) return std::unexpected(std::move(streams.error()));
  auto id = require_string("stream", arguments[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  auto bytes = decode_data(arguments[1]);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return CommandWork{[streams = std::move(*streams), caller = context.caller, id = std::move(*id),
                      bytes = std::move(*bytes)] { return result_to_json(streams->write(caller, id, bytes)); }};
}

Result<CommandWork> device_close_work(CommandArguments arguments, const CommandContext& context) {
  auto streams = streams_of(context);
  if (!streams) return std::unexpected(std::move(streams.error()));
  auto id = require_string("stream", arguments[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  return CommandWork{[streams = std::move(*streams), caller = context.caller, id = std::move(*id)] {
    return result_to_json(streams->close(caller, id));
  }};
}

Result<CommandWork> printer_jobs_work(CommandArguments arguments, const CommandContext&) {
  auto printer = require_string("printer", arguments[0]);
  if (!printer) return std::unexpected(std::move(printer.error()));
  return CommandWork{[printer = std::move(*printer)] { return result_to_json(printer_jobs(printer)); }};
}

Result<CommandWork> serial_ports_work(CommandArguments, const CommandContext&) {
  return CommandWork{[] { return result_to_json(list_serial_ports()); }};
}

// Checked first; the job confirms the printer, then the caller prints.
Result<CommandWork> print_html_work(CommandArguments arguments, const CommandContext&) {
  auto request = parse_html_print_request(arguments[0], arguments[1], arguments[2], arguments[3]);
  if (!request) return std::unexpected(std::move(request.error()));
  auto job = [printer = request->printer] { return result_to_json(printer_exists(printer)); };
  return CommandWork{std::move(job), std::move(*request)};
}

Result<CommandWork> pos_pay_work(CommandArguments arguments, const CommandContext& context) {
  auto request = parse_payment_request(arguments[0], arguments[1], arguments[2]);
  if (!request) return std::unexpected(std::move(request.error()));
  return CommandWork{[terminals = context.terminals, request = std::move(*request)] {
    return result_to_json(terminals->pos_pay(request));
  }};
}

Result<CommandWork> pos_cancel_work(CommandArguments, const CommandContext& context) {
  return CommandWork{[terminals = context.terminals] { return result_to_json(terminals->pos_cancel()); }};
}

constexpr std::array<std::string_view, 2> print_raw_arguments = {"target", "data"};
constexpr std::array<std::string_view, 3> print_raw_examples = {
    R"({"target":{"kind":"printer","id":"Kitchen"},"data":"SGVsbG8K"})",
    R"({"target":{"kind":"network","host":"192.168.1.50","port":9100},"data":"SGVsbG8K"})",
    R"({"target":{"kind":"serial","path":"/dev/ttyUSB0","baud":9600},"data":"SGVsbG8K"})",
};
constexpr std::array<std::string_view, 3> device_exchange_arguments = {"target", "data", "read"};
constexpr std::array<std::string_view, 2> device_exchange_examples = {
    R"({"target":{"kind":"serial","path":"/dev/ttyUSB0","baud":9600},"data":"Vw==","read":{"max":64,"until":"DQo=","timeoutMs":1000}})",
    R"({"target":{"kind":"network","host":"192.168.1.50","port":9100},"data":"EAQB","read":{"max":1}})",
};
constexpr std::array<std::string_view, 2> device_open_arguments = {"target", "framing"};
constexpr std::array<std::string_view, 3> device_open_examples = {
    R"({"target":{"kind":"serial","path":"/dev/ttyUSB0","baud":9600},"framing":{"until":"DQ=="}})",
    R"({"target":{"kind":"serial","path":"/dev/ttyUSB1","baud":9600},"framing":{"idleMs":50,"max":64}})",
    R"({"target":{"kind":"network","host":"192.168.1.60","port":4001},"framing":{"length":8}})",
};
constexpr std::array<std::string_view, 2> device_read_arguments = {"stream", "timeoutMs"};
constexpr std::array<std::string_view, 1> device_read_examples = {
    R"({"stream":"5f0c8e7a9d2b4c61a3e8f0b7d4c2a915","timeoutMs":30000})",
};
constexpr std::array<std::string_view, 2> device_write_arguments = {"stream", "data"};
constexpr std::array<std::string_view, 1> device_write_examples = {
    R"({"stream":"5f0c8e7a9d2b4c61a3e8f0b7d4c2a915","data":"Vw=="})",
};
constexpr std::array<std::string_view, 1> device_close_arguments = {"stream"};
constexpr std::array<std::string_view, 1> device_close_examples = {
    R"({"stream":"5f0c8e7a9d2b4c61a3e8f0b7d4c2a915"})",
};
constexpr std::array<std::string_view, 1> receipt_printer_status_arguments = {"target"};
constexpr std::array<std::string_view, 2> receipt_printer_status_examples = {
    R"({"target":{"kind":"network","host":"192.168.1.50","port":9100}})",
    R"({"target":{"kind":"serial","path":"/dev/ttyUSB0","baud":9600}})",
};
constexpr std::array<std::string_view, 4> print_html_arguments = {"printer", "html", "paper", "copies"};
constexpr std::array<std::string_view, 1> print_html_examples = {
    R"({"printer":"Kitchen","html":"<h1>Test</h1>","paper":"receipt-80","copies":1})",
};
constexpr std::array<std::string_view, 1> printer_jobs_arguments = {"printer"};
constexpr std::array<std::string_view, 1> printer_jobs_examples = {R"({"printer":"Kitchen"})"};
constexpr std::array<std::string_view, 3> pos_pay_arguments = {"adapter", "amountRial", "reference"};
constexpr std::array<std::string_view, 1> pos_pay_examples = {
    R"({"adapter":"terminal-1","amountRial":150000,"reference":"order-42"})",
};

constexpr auto table = std::to_array<Command>({
    {.name = "bridge_info",
     .summary = "version, operating system and card-terminal adapters",
     .answers_at_once = true,
     .prepare = &bridge_info_work},
    {.name = "printers_list", .summary = "the printers, with the default marked and each one's state", .prepare = &printers_list_work},
    {.name = "print_raw",
     .arguments = print_raw_arguments,
     .summary = "send bytes (base64 \"data\") to a printer, a network printer or a serial port",
     .examples = print_raw_examples,
     .prepare = &print_raw_work},
    {.name = "device_exchange",
     .arguments = device_exchange_arguments,
     .summary = "send bytes to a network or serial device and read its answer (until a terminator, \"max\" bytes "
                "or the time limit)",
     .examples = device_exchange_examples,
     .prepare = &device_exchange_work},
    {.name = "device_open",
     .arguments = device_open_arguments,
     .summary = "open a stream on a serial or network device that sends by itself (a scanner, a scale); the "
                "frames wait for device_read",
     .examples = device_open_examples,
     .prepare = &device_open_work},
    {.name = "device_read",
     .arguments = device_read_arguments,
     .summary = "wait up to \"timeoutMs\" for a stream's frames, then take every one waiting",
     .examples = device_read_examples,
     .prepare = &device_read_work},
    {.name = "device_write",
     .arguments = device_write_arguments,
     .summary = "send bytes (base64 \"data\") on an open device stream",
     .examples = device_write_examples,
     .prepare = &device_write_work},
    {.name = "device_close",
     .arguments = device_close_arguments,
     .summary = "close a device stream and free its device",
     .examples = device_close_examples,
     .prepare = &device_close_work},
    {.name = "receipt_printer_status",
     .arguments = receipt_printer_status_arguments,
     .summary = "an ESC/POS receipt printer's sensors (network or serial): online, cover, paper, drawer, error",
     .examples = receipt_printer_status_examples,
     .prepare = &receipt_printer_status_work},
    {.name = "serial_ports", .summary = "the serial ports", .prepare = &serial_ports_work},
    {.name = "print_html",
     .arguments = print_html_arguments,
     .summary = "print an HTML document silently on a printer",
     .examples = print_html_examples,
     .prepare = &print_html_work},
    {.name = "printer_jobs",
     .arguments = printer_jobs_arguments,
     .summary = "the printer's jobs from Corvane: those not done, then the last done, newest first",
     .examples = printer_jobs_examples,
     .prepare = &printer_jobs_work},
    {.name = "pos_pay",
     .arguments = pos_pay_arguments,
     .summary = "take a card payment through a card-terminal adapter",
     .examples = pos_pay_examples,
     .prepare = &pos_pay_work},
    {.name = "pos_cancel", .summary = "cancel the card payment in progress", .prepare = &pos_cancel_work},
});

static_assert(
    [] {
      for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].prepare == nullptr) return false;
        for (std::size_t j = i + 1; j < table.size(); ++j) {
          if (table[i].name == table[j].name) return false;
        }
      }
      return true;
    }(),
    "every command has a name of its own and a way to its work");

}  // namespace

std::span<const Command> commands() { return table; }

const Command* find_command(std::string_view name) {
  const auto found = std::ranges::find(table, name, &Command::name);
  return found == table.end() ? nullptr : &*found;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& command : table) names.emplace_back(command.name);
  return names;
}

std::vector<RawArg> take_arguments(const Command& command, const base::Json& body) {
  std::vector<RawArg> arguments;
  arguments.reserve(command.arguments.size());
  for (const auto name : command.arguments) arguments.push_back(member(body, name));
  return arguments;
}

}  // namespace corvane::bridge
