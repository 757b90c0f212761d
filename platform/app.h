// The application: one UI thread running the GTK main loop, the windows,
// a typed state registry, plugins, and the handler that receives the pages'
// commands once the channel has admitted them.
//
//   auto app = AppBuilder()
//                  .identifier("io.corvane.desktop")
//                  .capability({{"bridge_info"}, "main", {"https://panel.corvane.io"}})
//                  .command_handler({"bridge_info"}, [](CommandRequest request) { ... })
//                  .setup([](App& app) -> std::expected<void, std::string> {
//                    auto main = WindowBuilder(app, "main", url).title("Corvane").build();
//                    if (!main) return std::unexpected(main.error());
//                    return {};
//                  })
//                  .build();
//   return app ? app->run() : 1;
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.h"
#include "platform/state_registry.h"

namespace corvane::platform {

class App;
class Window;

enum class RunEvent {
  // The run is ending: the last visible window closed (or every window is
  // gone, or App::exit was called, or setup failed, or the session is ending:
  // SIGTERM or SIGHUP on Linux, WM_ENDSESSION on Windows). Delivered once, on
  // the UI thread, before run() returns.
  Exit,
};

// A service that lives as long as the app, e.g. the URL opener or the
// updater. Registered plugins are also in the state registry under their own
// type, so `app.state<Updater>()` finds one.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // On the UI thread, once, before the app's setup; an error ends the run
  // the way a setup error does.
  virtual std::expected<void, std::string> on_setup(App&) { return {}; }
  // On the UI thread, once, when the run ends (after RunEvent::Exit).
  virtual void on_exit(App&) {}
};

struct CommandRequest;

using SetupFunction = std::function<std::expected<void, std::string>(App&)>;
// Called on the UI thread for each call the channel admitted; it should
// return quickly (hand the work to the runtime) and answer through
// request.reply from any thread, later.
using CommandHandler = std::function<void(CommandRequest)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;
// A top-level document a window has shown, numbered across the whole run
// (never 0, never given twice): a reload, a navigation to another document
// and a page process that ended each start a new one. A route change by
// history.pushState or a fragment keeps the document.
using DocumentId = std::uint64_t;
// Called on the UI thread when a document has ended: another replaced it,
// its page process ended, or its window went. It should return quickly.
using DocumentEndedHandler = std::function<void(App&, DocumentId)>;
using UiTask = std::move_only_function<void()>;

namespace detail {
struct AppShared;
struct Access;
}  // namespace detail

class AppBuilder {
 public:
  AppBuilder();

  // Reverse-DNS name of the app ("io.corvane.desktop"): names its folders
  // and its X11 window class. Required.
  AppBuilder& identifier(std::string reverse_dns);

  template <std::derived_from<Plugin> P>
  AppBuilder& plugin(std::shared_ptr<P> plugin) {
    if (!manage<P>(plugin)) note_fault("plugin registered twice or empty");
    add_plugin(std::move(plugin));
    return *this;
  }

  // Registers the app's value of type T; false when T is already registered.
  // The app's handles share its ownership, so it goes with the last of them,
  // on whichever thread lets that go.
  template <typename T>
  [[nodiscard]] bool manage(std::shared_ptr<T> value);
  // Registers a value the program owns and destroys itself, on a thread and
  // at a time it chooses; the app's handles do not keep it alive. For the
  // async runtime, which must go on the main thread after run() returns and
  // outlives every user of it (the tasks it runs).
  template <typename T>
  [[nodiscard]] bool manage_borrowed(T& value);

  // Runs once on the UI thread when the loop is ready, before any window
  // exists; it usually builds the main window.
  AppBuilder& setup(SetupFunction setup);
  // The run then ends only through App::exit, never because no visible
  // window is left: for a tool that shows no window.
  AppBuilder& run_until_exit();
  // `handler` takes the calls that name one of `commands`; the channel
  // answers any other name with "command X not found" itself. (A command
  // that no capability grants to the calling page is refused as "command X
  // not allowed" before this, known or not.)
  AppBuilder& command_handler(std::vector<std::string> commands, CommandHandler handler);
  AppBuilder& capability(Capability capability);
  // `handler` hears of every document that ends (see DocumentId).
  AppBuilder& on_document_ended(DocumentEndedHandler handler);
  // Test and demo builds only: accept `pem_file`'s certificate for the host
  // names and addresses it names, so loopback servers can stand in for
  // https sites. A file that cannot be read fails build().
  AppBuilder& trust_certificate(std::filesystem::path pem_file);

  // Initialises GTK on the calling thread, which becomes the UI thread.
  // Errors: no identifier, a faulty capability, "cannot open ..." naming the
  // display (Wayland's, X11's) that could not be opened,
  // the channel's web process extension not found.
  std::expected<App, std::string> build();

 private:
  void add_plugin(std::shared_ptr<Plugin> plugin);
  void note_fault(std::string fault);
  StateRegistry& registry();
  // What build() begins with on every backend: the shared state, once, with
  // the builder's faults, the identifier and the capabilities checked.
  std::expected<std::shared_ptr<detail::AppShared>, std::string> take_checked();

  std::shared_ptr<detail::AppShared> shared_;
};

// A cheap handle to the application; copies share it. Every member may be
// called from any thread unless it says otherwise.
class App {
 public:
  // Runs the main loop on the UI thread (the one that called build()) until
  // the last visible window closes (see AppBuilder::run_until_exit); returns the exit status: 0, or 1 when
  // setup failed ("Failed to setup app: ..." on standard error), or what
  // App::exit asked for. Windows still open then (hidden ones) are
  // destroyed. Runs once per app.
  int run(RunEventHandler on_event = {});

  // Ends the run with `status`: every window is destroyed.
  void exit(int status) const;

  // Whether the run ends because the session does (SIGTERM or SIGHUP on
  // Linux, WM_ENDSESSION on Windows): the process may then be ended at any
  // moment, so the Exit event starts nothing that must not be cut off half
  // way. UI thread.
  bool session_ending() const;

  // Queues `task` to run on the UI thread, after the current call returns
  // even when called from the UI thread. Tasks queued after the run ended
  // never run (they are destroyed with the process).
  void run_on_ui(UiTask task) const;
  bool on_ui_thread() const;

  std::optional<Window> get_window(std::string_view label) const;

  // From now on keeps what shows an isolated document (see
  // WindowBuilder::isolated_document) ready ahead of need, its web process
  // started, and again once a document is done: the start of a process is
  // then off the path of the document that waits to be shown. Each window
  // still shows one document only. What is kept ready is laid out at
  // `inner_width` x `inner_height`, the size such windows will most likely
  // have, and then at the size of the last one built: a window built at
  // another size lays its page out anew as its load begins. Any thread.
  void prepare_isolated_windows(double inner_width, double inner_height) const;

  template <typename T>
  std::shared_ptr<T> state() const;
  template <typename T>
  [[nodiscard]] bool manage(std::shared_ptr<T> value) const;

  const std::string& identifier() const;
  // Per-user folders named after the identifier (not created here).
  std::expected<std::filesystem::path, std::string> config_dir() const;
  std::expected<std::filesystem::path, std::string> cache_dir() const;
  std::expected<std::filesystem::path, std::string> data_dir() const;

  // Opens `url` with the desktop's default application for its scheme.
  std::expected<void, std::string> open_url(std::string_view url) const;

 private:
  friend class AppBuilder;
  friend struct detail::Access;
  explicit App(std::shared_ptr<detail::AppShared> shared) : shared_(std::move(shared)) {}
  StateRegistry& registry() const;

  std::shared_ptr<detail::AppShared> shared_;
};

// One admitted call, handed to the app's command handler on the UI thread.
struct CommandRequest {
  std::string command;
  CommandBody body;
  WebView webview;
  std::string window_label;
  Reply reply;
  App app;
  // The top-level document that made the call.
  DocumentId document = 0;
};

template <typename T>
bool AppBuilder::manage(std::shared_ptr<T> value) {
  return registry().manage<T>(std::move(value));
}

template <typename T>
bool AppBuilder::manage_borrowed(T& value) {
  // An empty owner: the entry points at the value and shares nothing.
  return manage(std::shared_ptr<T>(std::shared_ptr<void>(), &value));
}

template <typename T>
std::shared_ptr<T> App::state() const {
  return registry().get<T>();
}

template <typename T>
bool App::manage(std::shared_ptr<T> value) const {
  return registry().manage<T>(std::move(value));
}

}  // namespace corvane::platform
