#include "tools/bridge_cli.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/base64.h"
#include "bridge/card_terminals.h"
#include "bridge/command_table.h"
#include "bridge/paper.h"
#include "bridge/reply.h"
#include "tools/html_print.h"
#include "tools/report.h"

namespace corvane::tools {
namespace {

using base::Json;

constexpr std::size_t max_arguments_mib = bridge::MAX_ARGUMENTS_BYTES / (1024 * 1024);

constexpr std::string_view help_head = R"(corvane-bridge: the Corvane device bridge from a terminal

Usage:
  corvane-bridge <command> [<arguments>]
  corvane-bridge <command> -
  corvane-bridge <command> @<file>
  corvane-bridge report [--json]
  corvane-bridge --help

<arguments> is one JSON object of named arguments, as the panel sends them
(default {{}}). A member that is null counts as missing; other members are
ignored. Quote it for your shell: single quotes on Linux, and on Windows
double quotes with the inner quotes doubled or escaped. Give "-" to read the
object from standard input, or "@" and a file name to read it from that file:
a command line holds far less than a receipt with a logo. The object may be
up to {} MiB long.

The answer is one line of JSON on standard output: the result (null for
commands without one), or an error object {{"code": ..., "message": ...}}
whose code is no_device, offline, refused, cancelled, unsupported or failed.

Exit status: 0 success, 1 the command answered with an error,
2 usage error (unknown command, arguments not one JSON object or unreadable).

`report` prints what the support desk asks for: the shell's version and
build, the OS and web engine, the install kind and whether it updates
itself, the panel chosen and why, the last update check, the printers, the
serial ports and whether each panel origin answers over https (5 s each).
It holds no key, cookie or query string. `--json` prints it for tools.

Commands:
)";

constexpr std::string_view help_tail = R"(
Printer names are as printers_list shows them; "data" is standard base64
(ESC @ "Hello" LF is G0BIZWxsbwo=). On Windows a serial path is a port name
such as COM3. HTML printing opens a hidden print window, so on Linux it
needs a display. Papers: {}.

A device stream lives as long as the process, so from a terminal it is one
command that prints what a scanner or a scale sends, one JSON line per frame
({{"data": base64}}, and {{"dropped": n}} when frames were lost), until the
device goes away (its error object is the last line) or Ctrl-C:
  corvane-bridge device_listen '{{"target":{{"kind":"serial","path":"/dev/ttyUSB0","baud":9600}},"framing":{{"until":"DQ=="}}}}'
It takes device_open's arguments.

Data too large for a command line goes in a file or through a pipe:
  corvane-bridge print_raw @receipt.json
  make-receipt | corvane-bridge print_raw -
)";

std::string help_text() {
  std::string text = fmt::format(help_head, max_arguments_mib);
  for (const auto& command : bridge::commands()) {
    text += fmt::format("  {:<22} {}\n", command.name, command.summary);
    if (command.takes_json()) text += fmt::format("  {:<22} arguments: {}\n", "", fmt::join(command.arguments, ", "));
    if (command.examples.empty()) text += fmt::format("  {:<24} corvane-bridge {}\n", "", command.name);
    for (const auto example : command.examples) {
      text += fmt::format("  {:<24} corvane-bridge {} '{}'\n", "", command.name, example);
    }
  }
  std::vector<std::string_view> papers;
  for (const auto& paper : bridge::PAPERS) papers.push_back(paper.name);
  text += fmt::format(help_tail, fmt::join(papers, ", "));
  return text;
}

CliOutcome usage_error(std::string message) {
  return CliOutcome{2, {}, fmt::format("corvane-bridge: {} (see corvane-bridge --help)\n", message)};
}

CliOutcome reply(const bridge::Result<Json>& result) {
  if (result) return CliOutcome{0, base::to_json_text(*result) + "\n", {}};
  return CliOutcome{1, base::to_json_text(bridge::to_json(result.error())) + "\n", {}};
}

std::string too_large() { return fmt::format("the arguments are larger than {} MiB", max_arguments_mib); }

// All of `input`, refused once it is longer than a call may carry. The error
// names `source` only when reading fails.
std::expected<std::string, std::string> read_bounded(std::istream& input, std::string_view source) {
  std::string text;
  std::array<char, 64 * 1024> chunk{};
  while (input) {
    input.read(chunk.data(), chunk.size());
    const auto count = static_cast<std::size_t>(input.gcount());
    if (count > bridge::MAX_ARGUMENTS_BYTES - text.size()) return std::unexpected(too_large());
    text.append(chunk.data(), count);
  }
  if (input.bad()) return std::unexpected(fmt::format("cannot read {}", source));
  return text;
}

// The argument object's text: the argument itself, standard input for "-",
// the named file for "@<file>".
std::expected<std::string, std::string> arguments_text(const std::string& argument, std::istream& standard_input) {
  if (argument == "-") return read_bounded(standard_input, "standard input");
  if (argument.starts_with('@')) {
    const std::string name = argument.substr(1);
    // UTF-8 on every platform; on Windows the path becomes UTF-16.
    const std::filesystem::path path(std::u8string(name.begin(), name.end()));
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      return std::unexpected(fmt::format("cannot read `{}`: {}", name, std::generic_category().message(errno)));
    }
    return read_bounded(file, fmt::format("`{}`", name));
  }
  if (argument.size() > bridge::MAX_ARGUMENTS_BYTES) return std::unexpected(too_large());
  return argument;
}

// The card-terminal registry of this build (no adapter is installed) and the
// process's device streams, which end with it.
const bridge::CommandContext& context() {
  static const bridge::CommandContext shared{std::make_shared<bridge::CardTerminals>(),
                                             std::make_shared<bridge::DeviceStreams>()};
  return shared;
}

// A command that answers through a completion, waited for on this thread.
bridge::Result<Json> wait_for_start(std::move_only_function<void(bridge::CommandCompletion)> start) {
  std::promise<bridge::Result<Json>> answer;
  auto answered = answer.get_future();
  start([&answer](bridge::Result<Json> outcome) { answer.set_value(std::move(outcome)); });
  return answered.get();
}

// The panel's road without the guard, on this thread: validation, the job,
// then print_html's print.
bridge::Result<Json> run_command(const bridge::Command& command, const Json& body) {
  auto work = command.prepare(bridge::take_arguments(command, body), context());
  if (!work) return std::unexpected(std::move(work.error()));
  if (work->start) return wait_for_start(std::move(work->start));
  auto outcome = work->job();
  if (!outcome || !work->html_print) return outcome;
  return bridge::result_to_json(print_html_here(std::move(*work->html_print)));
}

// The argument object given after a command: `{}` when there is none.
std::expected<Json, std::string> argument_object(const std::vector<std::string>& arguments,
                                                 std::istream& standard_input) {
  if (arguments.size() > 2) return std::unexpected("expected one JSON object of arguments after the command");
  if (arguments.size() < 2) return Json::object();
  const auto text = arguments_text(arguments[1], standard_input);
  if (!text) return std::unexpected(text.error());
  auto parsed = base::parse_json(*text);
  if (!parsed) return std::unexpected(fmt::format("the arguments are not JSON: {}", parsed.error()));
  if (!parsed->is_object()) return std::unexpected("the arguments must be a JSON object");
  return std::move(*parsed);
}

std::string json_line(const Json& value) { return base::to_json_text(value) + "\n"; }

// Opens the stream as device_open does and prints its frames as they come,
// each read waiting as long as a read may.
int listen(const Json& body, std::ostream& out) {
  auto opened = [&]() -> bridge::Result<std::string> {
    const auto target = bridge::parse_target(bridge::member(body, "target"));
    if (!target) return std::unexpected(target.error());
    const auto framing = bridge::parse_framing(bridge::member(body, "framing"));
    if (!framing) return std::unexpected(framing.error());
    return context().streams->open(0, *target, *framing);
  }();
  if (!opened) {
    out << json_line(bridge::to_json(opened.error())) << std::flush;
    return 1;
  }
  for (;;) {
    std::promise<bridge::Result<bridge::StreamRead>> answer;
    auto answered = answer.get_future();
    context().streams->read(0, *opened, bridge::MAX_READ_WAIT,
                            [&answer](bridge::Result<bridge::StreamRead> read) { answer.set_value(std::move(read)); });
    const auto read = answered.get();
    if (!read) {
      out << json_line(bridge::to_json(read.error())) << std::flush;
      return 1;
    }
    for (const auto& frame : read->frames) {
      Json line = Json::object();
      line["data"] = base::encode_base64(frame);
      out << json_line(line);
    }
    if (read->dropped > 0) {
      Json line = Json::object();
      line["dropped"] = read->dropped;
      out << json_line(line);
    }
    out << std::flush;
    if (!read->open) {
      if (read->error) out << json_line(bridge::to_json(*read->error)) << std::flush;
      return read->error ? 1 : 0;
    }
  }
}

}  // namespace

std::optional<int> run_listener(const std::vector<std::string>& arguments, std::istream& standard_input,
                                std::ostream& out, std::ostream& err) {
  if (arguments.empty() || arguments[0] != listen_command) return std::nullopt;
  auto body = argument_object(arguments, standard_input);
  if (!body) {
    err << usage_error(body.error()).err;
    return 2;
  }
  return listen(*body, out);
}

CliOutcome run_bridge_cli(const std::vector<std::string>& arguments, std::istream& standard_input) {
  if (arguments.empty()) return usage_error("a command is required");
  const std::string& name = arguments[0];
  if (name == "--help" || name == "-h" || name == "help") return CliOutcome{0, help_text(), {}};
  if (name == "report") {
    if (arguments.size() > 2 || (arguments.size() == 2 && arguments[1] != "--json")) {
      return usage_error("report takes no argument but --json");
    }
    auto report = run_report(arguments.size() == 2);
    return CliOutcome{report.exit_status, std::move(report.out), std::move(report.err)};
  }
  const bridge::Command* const command = bridge::find_command(name);
  if (command == nullptr) return usage_error(fmt::format("unknown command `{}`", name));
  const auto body = argument_object(arguments, standard_input);
  if (!body) return usage_error(body.error());
  return reply(run_command(*command, *body));
}

}  // namespace corvane::tools
