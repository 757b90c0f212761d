#include "shell/commands.h"


#include "bridge/command_table.h"
#include "bridge/origins.h"
#include "bridge/reply.h"
#include "shell/html_print.h"

namespace corvane::shell {
namespace {

using base::Json;
using bridge::Result;

// Sends the outcome to the page: the result, or the error in its JSON form.
void send_reply(const platform::Reply& reply, const Result<Json>& outcome) {
  if (outcome) reply.resolve(*outcome);
  else reply.reject(to_json(outcome.error()));
}

Result<void> guard(const platform::CommandRequest& request) {
  return bridge::ensure_panel_origin(request.webview.current_url());
}

bridge::CommandContext context_of(const platform::App& app) {
  const auto shell = app.state<Shell>();
  return {shell ? shell->terminals : std::make_shared<bridge::CardTerminals>()};
}

// The row's arguments, read from the body here rather than on the UI thread
// (a body can be large); a body that is not an object gives every argument
// absent. Nothing when the command takes JSON and the body is raw bytes.
std::optional<std::vector<bridge::RawArg>> arguments_of(const bridge::Command& command,
                                                        const platform::CommandBody& body) {
  if (!command.takes_json()) return std::vector<bridge::RawArg>{};
  auto json = body.json();
  if (!json) return std::nullopt;
  return bridge::take_arguments(command, *json);
}

// Validation on the task, the job on the blocking pool, then print_html's print.
asio::awaitable<Result<Json>> perform(const bridge::Command& command, std::vector<bridge::RawArg> arguments,
                                      platform::App app, runtime::Runtime& runtime) {
  auto work = command.prepare(arguments, context_of(app));
  if (!work) co_return std::unexpected(std::move(work.error()));
  auto outcome = co_await run_blocking(runtime, std::move(work->job));
  if (!outcome || !work->html_print) co_return outcome;
  co_return bridge::result_to_json(co_await print_html_job(std::move(app), std::move(*work->html_print)));
}

// Arguments, guard, then the work; one reply. The task borrows the runtime it
// runs on (never null): the program owns it.
asio::awaitable<void> command_task(const bridge::Command& command, platform::CommandRequest request,
                                   runtime::Runtime* runtime) {
  auto arguments = arguments_of(command, request.body);
  if (!arguments) {
    request.reply.refuse_raw_body();
    co_return;
  }
  if (auto admitted = guard(request); !admitted) {
    send_reply(request.reply, std::unexpected(std::move(admitted.error())));
    co_return;
  }
  send_reply(request.reply, co_await perform(command, std::move(*arguments), request.app, *runtime));
}

// A command without device work, answered before the dispatcher returns.
void answer_at_once(const bridge::Command& command, const platform::CommandRequest& request) {
  const auto arguments = arguments_of(command, request.body);
  if (!arguments) {
    request.reply.refuse_raw_body();
    return;
  }
  if (auto admitted = guard(request); !admitted) {
    send_reply(request.reply, std::unexpected(std::move(admitted.error())));
    return;
  }
  auto work = command.prepare(*arguments, context_of(request.app));
  if (!work) {
    send_reply(request.reply, std::unexpected(std::move(work.error())));
    return;
  }
  send_reply(request.reply, work->job());
}

}  // namespace

void dispatch(platform::CommandRequest request) {
  // The channel hands over only the table's names.
  const bridge::Command* const command = bridge::find_command(request.command);
  if (command == nullptr) return;
  if (command->answers_at_once) {
    answer_at_once(*command, request);
    return;
  }
  const auto runtime = request.app.state<runtime::Runtime>();
  if (!runtime) {
    send_reply(request.reply, bridge::failed("the async runtime is not running"));
    return;
  }
  runtime->spawn(command_task(*command, std::move(request), runtime.get()));
}

}  // namespace corvane::shell
