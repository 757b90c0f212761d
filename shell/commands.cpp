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

bridge::CommandContext context_of(const platform::CommandRequest& request) {
  const auto shell = request.app.state<Shell>();
  if (!shell) return {std::make_shared<bridge::CardTerminals>()};
  return {shell->terminals, shell->streams, request.document};
}

// A command that waits on a device stream: started here, answered by the
// stream's reactor, no pool thread held meanwhile.
asio::awaitable<Result<Json>> await_started(std::move_only_function<void(bridge::CommandCompletion)> start) {
  auto [sender, receiver] = runtime::make_one_shot<Result<Json>>();
  start([sender = std::move(sender)](Result<Json> outcome) mutable { sender.send(std::move(outcome)); });
  auto outcome = co_await receiver.receive();
  if (!outcome) co_return bridge::failed("the command ended without an answer");
  co_return std::move(*outcome);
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
                                      const bridge::CommandContext& context, platform::App app,
                                      runtime::Runtime& runtime) {
  auto work = command.prepare(arguments, context);
  if (!work) co_return std::unexpected(std::move(work.error()));
  if (work->start) co_return co_await await_started(std::move(work->start));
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
  const auto context = context_of(request);
  send_reply(request.reply, co_await perform(command, std::move(*arguments), context, request.app, *runtime));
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
  auto work = command.prepare(*arguments, context_of(request));
  if (!work) {
    send_reply(request.reply, std::unexpected(std::move(work.error())));
    return;
  }
  send_reply(request.reply, work->job());
}

}  // namespace

void close_document_streams(platform::App& app, platform::DocumentId document) {
  if (const auto shell = app.state<Shell>()) shell->streams->close_owned_by(document);
}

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
