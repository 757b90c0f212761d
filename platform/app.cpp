// The app and its registry of windows, the same on every backend: the
// builder, the run's start and end, and what its handles answer.
#include "platform/app.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/app_shared.h"
#include "platform/opener.h"
#include "platform/paths.h"

namespace corvane::platform {

using detail::Access;
using detail::AppShared;
using detail::core;

namespace detail {

namespace {

// The first task of the run: plugins, then the app's setup.
void start_up(App app) {
  AppShared& shared = *Access::shared(app);
  AppCore& state = core(shared);
  for (const auto& plugin : state.plugins) {
    if (auto started = plugin->on_setup(app); !started) {
      fail_run(shared, fmt::format("plugin {}: {}", plugin->name(), started.error()));
      return;
    }
  }
  if (state.setup) {
    if (auto ready = state.setup(app); !ready) {
      fail_run(shared, ready.error());
      return;
    }
  }
  // Closing a window is what ends a run; with none there is nothing to wait for.
  bool no_window = false;
  {
    const std::lock_guard lock(state.windows_mutex);
    no_window = state.windows.empty();
  }
  if (no_window && !state.run_until_exit) quit_loop(shared);
}

}  // namespace

std::vector<std::shared_ptr<WindowShared>> all_windows(AppShared& app) {
  const AppCore& state = core(app);
  const std::lock_guard lock(state.windows_mutex);
  std::vector<std::shared_ptr<WindowShared>> windows;
  for (const auto& [label, window] : state.windows) windows.push_back(window);
  return windows;
}

void add_window(AppShared& app, std::shared_ptr<WindowShared> window) {
  AppCore& state = core(app);
  const std::lock_guard lock(state.windows_mutex);
  auto label = core(*window).label;
  state.windows.emplace(std::move(label), std::move(window));
}

namespace {

// The first document is 1: 0 stands for none.
std::atomic<DocumentId> last_document{0};

void end_document(WindowCore& state) {
  const DocumentId ended = std::exchange(state.document, 0);
  if (ended == 0) return;
  const auto owner = state.app.lock();
  if (!owner || !core(*owner).on_document_ended) return;
  App app = Access::app(owner);
  core(*owner).on_document_ended(app, ended);
}

}  // namespace

void begin_document(WindowShared& window) {
  WindowCore& state = core(window);
  end_document(state);
  state.document = ++last_document;
}

void window_gone(WindowShared& window) {
  WindowCore& state = core(window);
  {
    const std::lock_guard lock(state.mutex);
    state.gone = true;
  }
  end_document(state);
  state.on_navigation = nullptr;
  state.on_navigation_refused = nullptr;
  state.on_new_window = nullptr;
  state.on_page_load = nullptr;
  state.on_load_failed = nullptr;
  state.on_page_process_ended = nullptr;
  state.on_support_key = nullptr;
  const auto owner = state.app.lock();
  if (!owner) return;
  AppCore& app = core(*owner);
  {
    const std::lock_guard lock(app.windows_mutex);
    app.windows.erase(state.label);
  }
  if (app.run_until_exit) return;
  // Hidden windows (e.g. a print job's) do not keep the app running.
  for (const auto& other : all_windows(*owner)) {
    if (window_shown(*other)) return;
  }
  quit_loop(*owner);
}

void end_with_session(AppShared& app) {
  core(app).session_ending = true;
  quit_loop(app);
}

void end_run(const std::shared_ptr<AppShared>& shared) {
  AppCore& state = core(*shared);
  if (std::exchange(state.run_ended, true)) return;
  for (const auto& window : all_windows(*shared)) destroy_native_window(*window);
  App app = Access::app(shared);
  // Taken out first: handlers often hold an App, and this ends that cycle.
  if (auto on_event = std::exchange(state.on_run_event, nullptr)) on_event(app, RunEvent::Exit);
  for (const auto& plugin : state.plugins) plugin->on_exit(app);
  state.setup = nullptr;
  state.command_handler = nullptr;
  state.on_document_ended = nullptr;
  // The toolkit must be let go on the UI thread; the last App handle may go
  // on a runtime worker, with a task that held it.
  release_toolkit(*shared);
}

}  // namespace detail

std::string document_address(std::string_view address) {
  auto parsed = base::Url::parse(address);
  if (!parsed) return std::string(address);
  std::string href = parsed->href();
  if (const auto hash = href.find('#'); hash != std::string::npos) href.erase(hash);
  return href;
}

AppBuilder::AppBuilder() : shared_(detail::make_app_shared()) {}

AppBuilder& AppBuilder::identifier(std::string reverse_dns) {
  if (shared_) core(*shared_).identifier = std::move(reverse_dns);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupFunction setup) {
  if (shared_) core(*shared_).setup = std::move(setup);
  return *this;
}

AppBuilder& AppBuilder::run_until_exit() {
  if (shared_) core(*shared_).run_until_exit = true;
  return *this;
}

AppBuilder& AppBuilder::command_handler(std::vector<std::string> commands, CommandHandler handler) {
  if (!shared_) return *this;
  core(*shared_).command_names = std::move(commands);
  core(*shared_).command_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_document_ended(DocumentEndedHandler handler) {
  if (shared_) core(*shared_).on_document_ended = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::capability(Capability capability) {
  if (shared_) core(*shared_).capabilities.push_back(std::move(capability));
  return *this;
}

void AppBuilder::add_plugin(std::shared_ptr<Plugin> plugin) {
  if (shared_ && plugin) core(*shared_).plugins.push_back(std::move(plugin));
}

void AppBuilder::note_fault(std::string fault) {
  if (shared_ && core(*shared_).builder_fault.empty()) core(*shared_).builder_fault = std::move(fault);
}

StateRegistry& AppBuilder::registry() {
  // A builder that has built its app keeps a fresh registry so misuse stays harmless.
  if (!shared_) shared_ = detail::make_app_shared();
  return core(*shared_).registry;
}

AppBuilder& AppBuilder::trust_certificate(std::filesystem::path pem_file) {
  if (!shared_) shared_ = detail::make_app_shared();
  core(*shared_).trusted_certificates.push_back(std::move(pem_file));
  return *this;
}

std::expected<std::shared_ptr<AppShared>, std::string> AppBuilder::take_checked() {
  auto shared = std::exchange(shared_, nullptr);
  if (!shared) return std::unexpected("this builder has built its app already");
  const detail::AppCore& state = core(*shared);
  if (!state.builder_fault.empty()) return std::unexpected(state.builder_fault);
  if (auto fault = identifier_fault(state.identifier); !fault.empty()) return std::unexpected(fault);
  for (const auto& capability : state.capabilities) {
    if (auto fault = capability_fault(capability); !fault.empty()) return std::unexpected(fault);
  }
  return shared;
}

int App::run(RunEventHandler on_event) {
  AppShared& shared = *shared_;
  detail::AppCore& state = core(shared);
  if (!on_ui_thread()) {
    std::fprintf(stderr, "App::run: call it on the thread that built the app\n");
    return 1;
  }
  if (std::exchange(state.ran, true)) {
    std::fprintf(stderr, "App::run: an app runs once\n");
    return 1;
  }
  state.on_run_event = std::move(on_event);
  detail::run_loop(shared, [app = *this] { detail::start_up(app); });
  // Unless the session's end has ended the run already.
  detail::end_run(shared_);
  return state.exit_status;
}

void App::exit(int status) const {
  run_on_ui([shared = shared_, status] {
    core(*shared).exit_status = status;
    detail::quit_loop(*shared);
  });
}

bool App::session_ending() const { return core(*shared_).session_ending; }

bool App::on_ui_thread() const { return std::this_thread::get_id() == core(*shared_).ui_thread; }

std::optional<Window> App::get_window(std::string_view label) const {
  const detail::AppCore& state = core(*shared_);
  const std::lock_guard lock(state.windows_mutex);
  const auto found = state.windows.find(label);
  if (found == state.windows.end()) return std::nullopt;
  return Access::window(found->second);
}

StateRegistry& App::registry() const { return core(*shared_).registry; }

const std::string& App::identifier() const { return core(*shared_).identifier; }

std::expected<std::filesystem::path, std::string> App::config_dir() const { return platform::config_dir(identifier()); }

std::expected<std::filesystem::path, std::string> App::cache_dir() const { return platform::cache_dir(identifier()); }

std::expected<std::filesystem::path, std::string> App::data_dir() const { return platform::data_dir(identifier()); }

std::expected<void, std::string> App::open_url(std::string_view url) const { return platform::open_url(url); }

}  // namespace corvane::platform
