// The dispatcher that runs the command table's rows for the panel.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "bridge/card_terminals.h"
#include "bridge/device_stream.h"
#include "bridge/error.h"
#include "platform/app.h"
#include "runtime/runtime.h"

namespace corvane::shell {

// The shell's state: the card-terminal registry and the device streams the
// commands share.
struct Shell {
  std::shared_ptr<bridge::CardTerminals> terminals;
  std::shared_ptr<bridge::DeviceStreams> streams = std::make_shared<bridge::DeviceStreams>();
};

// The app's handler for ended documents: their device streams close.
void close_document_streams(platform::App& app, platform::DocumentId document);

// The command handler given to the app with the table's names. A command
// that answers at once (bridge_info) is answered before it returns; the
// others run as tasks on the runtime.
void dispatch(platform::CommandRequest request);

// Runs a blocking job on the runtime's pool without holding up the task. A job
// that ends abnormally becomes failed "worker: {description}".
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(runtime::Runtime& runtime, F job) {
  auto outcome = co_await runtime.run_blocking(std::move(job));
  if (!outcome) {
    co_return bridge::failed("worker: " + outcome.error().description);
  }
  co_return std::move(*outcome);
}

}  // namespace corvane::shell
