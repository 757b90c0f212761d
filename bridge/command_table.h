// The commands the panel may call, one row each: the name, the JSON arguments
// it takes, a line of help with examples, and how its arguments become work.
// The shell's dispatcher, the channel's list of known names, the capability's
// permissions and the command-line companion all read these rows, so a new
// command is a new row.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bridge/args.h"
#include "bridge/card_terminals.h"
#include "bridge/device_stream.h"
#include "bridge/error.h"

namespace corvane::bridge {

// The largest argument object one call may carry.
inline constexpr std::size_t MAX_ARGUMENTS_BYTES = std::size_t{32} * 1024 * 1024;
// A document's bound is the most its base64 can carry in such an object: the
// two move together.
static_assert(MAX_ARGUMENTS_BYTES / 4 * 3 == MAX_DOCUMENT_BYTES);

// What a command gets besides its JSON arguments.
struct CommandContext {
  std::shared_ptr<CardTerminals> terminals;
  // The process's device streams (none: the stream commands fail) and the
  // caller they belong to, the document that made the call.
  std::shared_ptr<DeviceStreams> streams{};
  StreamOwner caller = 0;
};

// How a command that waits without device work (device_read) answers: once,
// from whichever thread its wait ends on.
using CommandCompletion = std::move_only_function<void(Result<base::Json>)>;

// A command's work once its arguments are checked. The job owns everything it
// needs, so it runs on any thread: the shell's blocking pool, the companion's
// own thread. print_html's request, once the job has found its printer, is
// printed by the caller, whose layer owns the print window.
//
// A command whose answer waits on something other than a thread (a frame
// from a device stream) gives `start` instead of `job`: the caller starts it
// where it likes and is answered through the completion, holding no thread
// meanwhile.
struct CommandWork {
  std::move_only_function<Result<base::Json>()> job;
  std::optional<HtmlPrintRequest> html_print{};
  std::move_only_function<void(CommandCompletion)> start{};
};

// The raw JSON arguments, in the order of the row's argument names.
using CommandArguments = std::span<const RawArg>;

struct Command {
  std::string_view name;
  // The JSON argument names in the order they are taken. A command without
  // any accepts a body of raw bytes too; the others refuse it.
  std::span<const std::string_view> arguments{};
  std::string_view summary;  // one line
  // Argument objects that show a use; none for a command without arguments.
  std::span<const std::string_view> examples{};
  // True for a command with no device work (bridge_info): the caller runs
  // its job in line instead of handing it to a blocking thread.
  bool answers_at_once = false;
  // Checks what must be checked before the device work and packs the job.
  Result<CommandWork> (*prepare)(CommandArguments arguments, const CommandContext& context) = nullptr;

  bool takes_json() const { return !arguments.empty(); }
};

// Every command, in a fixed order.
std::span<const Command> commands();

// The row named `name` exactly (case-sensitive); nothing for another name.
const Command* find_command(std::string_view name);

std::vector<std::string> command_names();

// The members of `body` named by the row, in its order; each is absent when
// missing or null, and all are when the body is not an object.
std::vector<RawArg> take_arguments(const Command& command, const base::Json& body);

}  // namespace corvane::bridge
