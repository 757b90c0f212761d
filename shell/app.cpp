#include "shell/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "bridge/command_table.h"
#include "bridge/origins.h"
#include "corvane/deployment.h"
#include "platform/network_watch.h"
#include "platform/paths.h"
#include "runtime/runtime.h"
#include "runtime/thread.h"
#include "updater/updater.h"
#include "shell/card_adapters.h"
#include "shell/commands.h"
#include "shell/config.h"
#include "shell/html_print.h"
#include "shell/panel_keeper.h"
#include "shell/supervisor.h"
#include "shell/run_end.h"
#include "shell/support_report.h"
#include "shell/updates.h"
#include "system/event_log.h"

namespace corvane::shell {
namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

// On Windows also the event log: a GUI program's standard error goes nowhere.
void print_line(const std::string& line) { (void)system::write_support_line(line); }

// The whole panel.json, or nothing when the folder or the file cannot be read.
std::optional<std::string> read_panel_file(std::string_view identifier) {
  const auto folder = platform::config_dir(identifier);
  if (!folder) return std::nullopt;
  std::ifstream file(*folder / "panel.json", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return std::move(contents).str();
}

// The updater's transport trusts the system's certificates; a test build
// trusts the test certificate instead when one is named, as the web view does.
updater::UpdaterOptions updater_options(std::string_view identifier) {
  updater::UpdaterOptions options;
  options.user_agent = fmt::format("corvane/{}", deployment::version);
  // The installer is staged in the user's cache folder: tills often mount /tmp noexec.
  if (auto cache = platform::cache_dir(identifier)) options.staging_root = std::move(*cache);
  if constexpr (deployment::trust_test_certificate) {
    if (const char* certificate = std::getenv("CORVANE_TEST_CERTIFICATE"); certificate && *certificate) {
      options.ca_file = certificate;
    }
  }
  return options;
}

}  // namespace

std::optional<std::string> panel_argument(std::span<const std::string> arguments) {
  constexpr std::string_view prefix = "--panel=";
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument.starts_with(prefix)) return std::string(argument.substr(prefix.size()));
    if (argument == "--panel") {
      if (i + 1 < arguments.size()) return arguments[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// The main window's keeper and what it listens with; the window's handlers
// own it, so it goes with the window, on the UI thread.
struct MainWindowKeeping {
  PanelKeeper keeper;
  std::optional<platform::NetworkWatch> network;
  bool print_windows_prepared = false;  // UI thread
};

void carry_out(const platform::App& app, MainWindowKeeping& keeping, PanelKeeper::Step step) {
  const auto main = app.get_window("main");
  if (!main) return;
  if (auto* load = std::get_if<PanelKeeper::Load>(&step)) {
    (void)main->navigate(load->address);
  } else if (auto* offline = std::get_if<PanelKeeper::ShowOffline>(&step)) {
    main->set_title(offline_title(keeping.keeper.product_name()));
    main->show_own_page(offline_page_html(offline->page));
  }
}

// Test builds: CORVANE_TEST_FIRST_RETRY_SECONDS sets the offline page's
// first wait, so a test can tell a click on "Try again" from a try of its own.
std::chrono::seconds first_retry() {
  if constexpr (deployment::trust_test_certificate) {
    if (const char* seconds = std::getenv("CORVANE_TEST_FIRST_RETRY_SECONDS"); seconds && *seconds) {
      const long parsed = std::strtol(seconds, nullptr, 10);
      if (parsed > 0 && parsed <= 86400) return std::chrono::seconds(parsed);
    }
  }
  return PanelKeeper::default_first_retry;
}

// The panel through failed loads, a network that comes back and page
// processes that end (panel_keeper.h).
void keep_the_panel(const platform::App& app, platform::WindowBuilder& builder, const base::Url& panel_url,
                    const std::string& title) {
  auto keeping = std::make_shared<MainWindowKeeping>(
      MainWindowKeeping{PanelKeeper(panel_url, title, first_retry()), {}, false});
  builder.on_load_failed([app, keeping](const base::Url& address, platform::LoadFailure why) {
    carry_out(app, *keeping, keeping->keeper.load_failed(address, why));
  });
  builder.on_page_process_ended([app, keeping](platform::PageProcessEnd why) {
    // The route the page was on, where a reload returns.
    std::string shown;
    if (const auto main = app.get_window("main")) shown = main->webview().current_url().value_or(std::string());
    carry_out(app, *keeping, keeping->keeper.process_ended(why, PanelKeeper::Clock::now(), shown));
  });
  builder.on_page_load([app, keeping](platform::WebView, const platform::PageLoadEvent& event) {
    if (event.kind != platform::PageLoadEvent::Kind::Finished || event.error) return;
    if (!keeping->keeper.page_loaded(event.url)) return;
    if (const auto main = app.get_window("main")) main->set_title(keeping->keeper.product_name());
    // Once the panel is up, not before: the print window's process start
    // then competes with nothing the cashier waits for. Laid out for a
    // receipt, what a till prints most.
    if (!std::exchange(keeping->print_windows_prepared, true)) {
      const auto receipt = print_window_size(bridge::Paper::receipt_80);
      app.prepare_isolated_windows(receipt.width, receipt.height);
    }
  });
  // Without the system's word, the offline page's own countdown still tries.
  auto network = platform::watch_network(app, [app, weak = std::weak_ptr(keeping)] {
    if (const auto kept = weak.lock()) carry_out(app, *kept, kept->keeper.network_available());
  });
  if (network) {
    keeping->network.emplace(std::move(*network));
  } else {
    print_line(fmt::format("the network's return is not heard: {}", network.error()));
  }
}

// Ctrl+Shift+F12: the support report on a page of the window's own, for a
// till whose staff cannot open a terminal. Gathered on the blocking pool (it
// asks the spooler and the panel origins); the page links back to the panel.
ReportFacts gather_for_window(bridge::PanelChoice choice) {
  auto sources = default_report_sources();
  sources.chosen_panel = std::move(choice);
  return gather_report(sources);
}

// The task borrows the runtime it runs on (see update_task in updates.cpp).
asio::awaitable<void> support_report_task(runtime::Runtime& runtime, platform::App app, std::string back,
                                          bridge::PanelChoice choice) {
  auto facts = co_await runtime.run_blocking(&gather_for_window, std::move(choice));
  const auto main = app.get_window("main");
  if (!main || !facts) co_return;
  main->set_title("Corvane support report");
  main->show_own_page(report_page_html(*facts, back));
}

void show_support_report(const platform::App& app, const bridge::PanelChoice& choice) {
  const auto tasks = app.state<runtime::Runtime>();
  if (!tasks) return;
  tasks->spawn(support_report_task(*tasks, app, choice.panel_url.href(), choice));
}

}  // namespace

void open_outside(const platform::App& app, const base::Url& url) {
  if (auto opened = app.open_url(url.href()); !opened) {
    print_line(fmt::format("cannot open {} in the browser: {}", url.href(), opened.error()));
  }
}

std::expected<platform::Window, std::string> build_main_window(const platform::App& app,
                                                              const bridge::PanelChoice& choice) {
  const auto& panel_url = choice.panel_url;
  const auto context = app.state<AppContext>();
  if (!context) return std::unexpected(std::string("the application context is not registered"));
  platform::WindowBuilder builder(app, "main", panel_url.href());
  builder.title(context->product_name).inner_size(1280, 800).min_inner_size(960, 600);
  builder.icon(context->icon_dir / "128x128.png");
  keep_the_panel(app, builder, panel_url, context->product_name);
  builder.on_support_key([app, choice] { show_support_report(app, choice); });

  // Decided before the request leaves; what follows a refusal happens once
  // the navigation has been stopped.
  builder.on_navigation([panel_url](const base::Url& target) {
    return bridge::navigation_verdict(panel_url, target) == bridge::NavigationVerdict::Stay;
  });
  builder.on_navigation_refused([app, panel_url](const base::Url& target) {
    if (bridge::navigation_verdict(panel_url, target) == bridge::NavigationVerdict::OpenOutside) {
      open_outside(app, target);
    }
  });

  // The shell never opens a second window: a panel page asked for in a new
  // window replaces the main window's page instead.
  builder.on_new_window([app, panel_url](const base::Url& target) {
    switch (bridge::navigation_verdict(panel_url, target)) {
      case bridge::NavigationVerdict::Stay:
        if (const auto tasks = app.state<runtime::Runtime>()) {
          tasks->post([app, address = target.href()] {
            if (const auto main = app.get_window("main")) (void)main->navigate(address);
          });
        }
        break;
      case bridge::NavigationVerdict::OpenOutside:
        open_outside(app, target);
        break;
      case bridge::NavigationVerdict::Block:
        break;
    }
    return platform::NewWindowResponse::Deny;
  });
  return builder.build();
}

bridge::PanelChoice panel_choice(std::span<const std::string> arguments, std::string_view identifier) {
  // A UI process has its supervisor's choice, made once from panel.json.
  if (is_ui_process(arguments)) return given_panel_choice(arguments);
  return bridge::choose_panel(panel_argument(arguments), read_panel_file(identifier));
}

void print_panel_warnings(const bridge::PanelChoice& choice) {
  for (const auto& warning : choice.warnings) print_line(fmt::format("panel choice ignored: {}", warning));
}

std::expected<void, std::string> setup(platform::App& app, std::span<const std::string> arguments) {
  const auto choice = panel_choice(arguments, app.identifier());
  print_panel_warnings(choice);
  auto window = build_main_window(app, choice);
  if (!window) return std::unexpected(std::move(window.error()));
  start_update_check(app);
  return {};
}

namespace {

// Each step of the run's end that has no limit of its own gets this; one
// that has one gets this beyond it, for its own report to come first.
constexpr auto run_end_step_limit = std::chrono::seconds(5);
constexpr auto runtime_stop_limit = std::chrono::seconds(3);
constexpr auto test_exit_linger = std::chrono::minutes(1);

// Test builds: CORVANE_TEST_HOLD_AT_EXIT makes one step of the run's end
// hang, as a fault would: "worker" holds a runtime worker in a handler that
// never returns, "exit-handler" the process's exit in a handler that never
// returns. A test then shows that the end gives up on it within its limit.
[[noreturn]] void hang_for_tests() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void hold_at_exit_for_tests(const platform::App& app) {
  const char* hold = std::getenv("CORVANE_TEST_HOLD_AT_EXIT");
  if (hold == nullptr) return;
  const std::string_view what(hold);
  if (what == "worker") {
    auto tasks = app.state<runtime::Runtime>();
    if (!tasks) return;
    auto entered = std::make_shared<std::promise<void>>();
    auto held = entered->get_future();
    tasks->post([entered] {
      entered->set_value();
      hang_for_tests();
    });
    held.wait();  // the worker is in it before the end goes on
  } else if (what == "exit-handler") {
    (void)std::atexit(&hang_for_tests);
  }
}

// Test builds: with CORVANE_TEST_EXIT_MARKER naming a file, the process
// writes it once the app and everything its run started are let go, then
// stays until the test removes it (a minute at most), as a slow teardown
// would: a test can then show that nothing left over still runs.
void linger_at_exit_for_tests() {
  const char* marker = std::getenv("CORVANE_TEST_EXIT_MARKER");
  if (marker == nullptr || *marker == '\0') return;
  std::ofstream(marker) << "released\n";
  const auto deadline = std::chrono::steady_clock::now() + test_exit_linger;
  std::error_code ignored;
  while (std::filesystem::exists(marker, ignored) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int assemble_and_run(std::span<const std::string> arguments) {
  // Building the context has its own thread with a known stack size, so
  // the configuration's size never depends on the platform's default.
  std::expected<AppContext, std::string> context = std::unexpected(std::string("not built"));
  if (auto started = runtime::run_on_thread_with_stack(context_thread_stack, [&] { context = build_context(); });
      !started) {
    print_line("unable to create thread with 8MiB stack");
    return 101;
  }
  if (!context) {
    print_line(fmt::format("the generated application context failed during creation: {}", context.error()));
    return 101;
  }
  const auto app_context = std::make_shared<AppContext>(std::move(*context));

  // The program owns the runtime; its tasks and the app's state only borrow
  // it. A task holding the last reference would destroy it on one of its
  // own workers, which cannot join itself.
  auto async_runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.stop_limit = runtime_stop_limit});

  platform::AppBuilder builder;
  builder.identifier(app_context->identifier);
  (void)builder.manage(app_context);
  (void)builder.manage(std::make_shared<updater::UpdateService>(updater_options(app_context->identifier)));
  (void)builder.manage_borrowed(*async_runtime);
  (void)builder.manage(std::make_shared<Shell>(Shell{std::make_shared<bridge::CardTerminals>(card_terminal_adapters())}));
  (void)builder.manage(std::make_shared<Pending>());
  builder.command_handler(bridge::command_names(), &dispatch);
  builder.on_document_ended(&close_document_streams);
  builder.capability(to_channel_capability(app_context->capabilities.front()));
  builder.setup([arguments](platform::App& app) { return setup(app, arguments); });
  if constexpr (deployment::trust_test_certificate) {
    if (const char* certificate = std::getenv("CORVANE_TEST_CERTIFICATE"); certificate && *certificate) {
      builder.trust_certificate(certificate);
    }
  }

  auto app = builder.build();
  if (!app) {
    print_line(fmt::format("corvane desktop shell failed to start: {}", app.error()));
    return 1;
  }
  const int status = app->run([](platform::App& running, platform::RunEvent event) {
    if (event != platform::RunEvent::Exit) return;
    if constexpr (deployment::trust_test_certificate) hold_at_exit_for_tests(running);
    run_end::step("the update's install", install_limit + run_end_step_limit);
    install_pending(running);
    // A check or download still running would race the process's own exit.
    run_end::step("the updater's transfers", updater::UpdateService::shut_down_limit + run_end_step_limit);
    if (auto updates = running.state<updater::UpdateService>()) updates->shut_down();
    // What follows in the app's end: the plugins' exit, the toolkit let go.
    run_end::step("the toolkit's release", run_end_step_limit);
  });
  run_end::set_status(status);
  // Stopped here, on the main thread, once the exit's install has had it:
  // the tasks still suspended go with it, and the app handles they held
  // with them.
  run_end::step("the async runtime's workers", runtime_stop_limit + run_end_step_limit);
  async_runtime.reset();
  run_end::step("the app's release", run_end_step_limit);
  return status;
}

}  // namespace

int run(std::span<const std::string> arguments) {
  const int status = assemble_and_run(arguments);
  if constexpr (deployment::trust_test_certificate) {
    run_end::step("the test's exit marker", test_exit_linger + run_end_step_limit);
    linger_at_exit_for_tests();
  }
  // The static destructors and exit handlers, the libraries' included.
  run_end::step("the process's exit", run_end_step_limit);
  return status;
}

}  // namespace corvane::shell
