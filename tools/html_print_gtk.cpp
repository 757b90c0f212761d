// HTML printing from the terminal on GTK: a platform app that shows no
// window runs one print job and ends.
#include "tools/html_print.h"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/app.h"
#include "runtime/runtime.h"
#include "shell/html_print.h"

namespace corvane::tools {
namespace {

// Not the shell's identifier: this process keeps its print files and the web
// view's storage apart from a shell that may be running.
constexpr const char* identifier = "io.corvane.bridge";

asio::awaitable<void> print_then_exit(platform::App app, bridge::HtmlPrintRequest request,
                                      std::shared_ptr<std::optional<bridge::Result<void>>> outcome) {
  *outcome = co_await shell::print_html_job(app, std::move(request));
  app.exit(0);
}

}  // namespace

bridge::Result<void> print_html_here(bridge::HtmlPrintRequest request) {
  // Owned here and stopped on this thread once the run ends: the job's task
  // holds the app, and must not be the one to let the runtime go.
  auto runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 1});
  // Set on a runtime worker before App::exit, read after the run has ended.
  auto outcome = std::make_shared<std::optional<bridge::Result<void>>>();
  platform::AppBuilder builder;
  builder.identifier(identifier).run_until_exit();
  (void)builder.manage_borrowed(*runtime);
  builder.setup(
      [runtime = runtime.get(), outcome, request = std::move(request)](platform::App& app) -> std::expected<void, std::string> {
        runtime->spawn(print_then_exit(app, request, outcome));
        return {};
      });
  auto app = builder.build();
  if (!app) {
    return std::unexpected(
        bridge::Error{fmt::format("HTML printing needs a display: {}", app.error()), bridge::ErrorCode::unsupported});
  }
  (void)app->run();
  runtime.reset();
  if (!*outcome) return bridge::failed("the print job did not end");
  return std::move(**outcome);
}

}  // namespace corvane::tools
