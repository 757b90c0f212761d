#include "shell/commands.h"

#include <array>
#include <variant>

#include "bridge/bridge_info.h"
#include "bridge/origins.h"
#include "bridge/printers.h"
#include "bridge/reply.h"
#include "bridge/raw_output.h"
#include "bridge/serial.h"
#include "shell/html_print.h"

namespace corvane::shell {
namespace {

using bridge::Error;
using base::Json;
using bridge::RawArg;
using bridge::Result;

// Sends the outcome to the page: the result, or the error in its JSON form.
void send_reply(const platform::Reply& reply, const Result<Json>& outcome) {
  if (outcome) reply.resolve(*outcome);
  else reply.reject(to_json(outcome.error()));
}

Result<void> guard(const platform::CommandRequest& request) {
  return bridge::ensure_panel_origin(request.webview.current_url());
}

// The request's JSON arguments, read here in the task rather than on the UI
// thread; a body that is not an object gives every argument absent. Nothing
// when the body is raw bytes or not JSON.
std::optional<RawArg> json_arguments(const platform::CommandBody& body) {
  auto json = body.json();
  if (!json) return std::nullopt;
  return RawArg(std::move(*json));
}

std::shared_ptr<bridge::CardTerminals> terminals_of(const platform::App& app) {
  const auto shell = app.state<Shell>();
  return shell ? shell->terminals : std::make_shared<bridge::CardTerminals>();
}

asio::awaitable<Result<Json>> printers_list(platform::Runtime& runtime) {
  co_return bridge::result_to_json(co_await run_blocking(runtime, &bridge::list_printers));
}

asio::awaitable<Result<Json>> serial_ports(platform::Runtime& runtime) {
  co_return bridge::result_to_json(co_await run_blocking(runtime, &bridge::list_serial_ports));
}

asio::awaitable<Result<Json>> print_raw(platform::Runtime& runtime, RawArg target, RawArg data) {
  // The job owns the raw values; validation happens with the device work.
  auto job = [target = std::move(target), data = std::move(data)] { return bridge::print_raw(target, data); };
  co_return bridge::result_to_json(co_await run_blocking(runtime, std::move(job)));
}

asio::awaitable<Result<Json>> print_html(platform::Runtime& runtime, platform::App app, const RawArg& arguments) {
  auto request = bridge::parse_html_print_request(bridge::member(arguments, "printer"),
                                                  bridge::member(arguments, "html"),
                                                  bridge::member(arguments, "paper"),
                                                  bridge::member(arguments, "copies"));
  if (!request) co_return std::unexpected(request.error());
  auto check = [printer = request->printer] { return bridge::printer_exists(printer); };
  if (auto exists = co_await run_blocking(runtime, std::move(check)); !exists) co_return std::unexpected(exists.error());
  co_return bridge::result_to_json(co_await print_html_job(std::move(app), std::move(*request)));
}

asio::awaitable<Result<Json>> pos_pay(platform::Runtime& runtime, std::shared_ptr<bridge::CardTerminals> terminals,
                                      const RawArg& arguments) {
  auto request = bridge::parse_payment_request(bridge::member(arguments, "adapter"),
                                               bridge::member(arguments, "amountRial"),
                                               bridge::member(arguments, "reference"));
  if (!request) co_return std::unexpected(request.error());
  auto job = [terminals = std::move(terminals), request = std::move(*request)] { return terminals->pos_pay(request); };
  co_return bridge::result_to_json(co_await run_blocking(runtime, std::move(job)));
}

asio::awaitable<Result<Json>> pos_cancel(platform::Runtime& runtime, std::shared_ptr<bridge::CardTerminals> terminals) {
  auto job = [terminals = std::move(terminals)] { return terminals->pos_cancel(); };
  co_return bridge::result_to_json(co_await run_blocking(runtime, std::move(job)));
}

// Guard, then validation, then the device work; one reply.
// The task borrows the runtime it runs on (never null): the program owns it.
asio::awaitable<void> command_task(platform::CommandRequest request, platform::Runtime* runtime) {
  const auto arguments = json_arguments(request.body);
  const std::string_view command = request.command;
  const bool takes_json = command == "print_raw" || command == "print_html" || command == "pos_pay";
  if (takes_json && !arguments) {
    request.reply.refuse_raw_body();
    co_return;
  }
  if (auto admitted = guard(request); !admitted) {
    send_reply(request.reply, std::unexpected(std::move(admitted.error())));
    co_return;
  }
  Result<Json> outcome;
  if (command == "printers_list") {
    outcome = co_await printers_list(*runtime);
  } else if (command == "serial_ports") {
    outcome = co_await serial_ports(*runtime);
  } else if (command == "print_raw") {
    outcome = co_await print_raw(*runtime, bridge::member(*arguments, "target"), bridge::member(*arguments, "data"));
  } else if (command == "print_html") {
    outcome = co_await print_html(*runtime, request.app, *arguments);
  } else if (command == "pos_pay") {
    outcome = co_await pos_pay(*runtime, terminals_of(request.app), *arguments);
  } else {
    outcome = co_await pos_cancel(*runtime, terminals_of(request.app));
  }
  send_reply(request.reply, outcome);
}

constexpr std::array<std::string_view, 6> async_commands = {"printers_list", "print_raw", "serial_ports",
                                                            "print_html",    "pos_pay",   "pos_cancel"};

}  // namespace

bool dispatch(platform::CommandRequest request) {
  if (request.command == "bridge_info") {
    if (auto admitted = guard(request); !admitted) {
      send_reply(request.reply, std::unexpected(std::move(admitted.error())));
    } else {
      send_reply(request.reply, to_json(bridge::bridge_info(*terminals_of(request.app))));
    }
    return true;
  }
  if (std::ranges::find(async_commands, request.command) == async_commands.end()) return false;
  const auto runtime = request.app.state<platform::Runtime>();
  if (!runtime) {
    send_reply(request.reply, std::unexpected(Error{"the async runtime is not running", bridge::ErrorCode::failed}));
    return true;
  }
  runtime->spawn(command_task(std::move(request), runtime.get()));
  return true;
}

}  // namespace corvane::shell
