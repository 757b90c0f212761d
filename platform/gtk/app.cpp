// The application on GTK: initialisation, the WebKit context with the
// channel's web process extension, the main loop and its end.
#include "platform/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/gtk/app_shared.h"
#include "platform/gtk/channel_protocol.h"
#include "platform/gtk/policy_protocol.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "platform/window.h"

namespace corvane::platform {

using detail::Access;
using detail::AppShared;

namespace gtk {

void post_to_ui(UiTask task) {
  auto* run = +[](gpointer data) -> gboolean {
    (*static_cast<UiTask*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto* free_task = +[](gpointer data) { delete static_cast<UiTask*>(data); };
  GHandle<GSource, g_source_unref> source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run, new UiTask(std::move(task)), free_task);
  g_source_attach(source.get(), nullptr);  // thread-safe; wakes the UI thread
}

namespace {

// The folder WebKit loads the channel's extension from: next to the
// installed executable (<prefix>/bin -> <prefix>/lib/corvane/web-extensions),
// else the build tree's (not compiled into release builds).
std::expected<std::string, std::string> web_extension_directory() {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) candidates.push_back(executable.parent_path().parent_path() / "lib" / "corvane" / "web-extensions");
  if (constexpr std::string_view build_tree = CORVANE_WEB_EXTENSION_BUILD_DIR; !build_tree.empty()) {
    candidates.emplace_back(build_tree);
  }
  std::string looked_in;
  for (const auto& folder : candidates) {
    if (std::filesystem::is_regular_file(folder / channel_protocol::extension_file_name, error)) return folder.string();
    looked_in += fmt::format("{}`{}`", looked_in.empty() ? "" : ", ", folder.string());
  }
  return std::unexpected(fmt::format("the command channel's {} is missing (looked in {})",
                                     channel_protocol::extension_file_name, looked_in));
}

void quit_loop(AppShared& app) {
  if (app.loop != nullptr) g_main_loop_quit(app.loop);
}

void fail_setup(AppShared& app, std::string_view error) {
  std::fprintf(stderr, "Failed to setup app: %.*s\n", static_cast<int>(error.size()), error.data());
  app.exit_status = 1;
  quit_loop(app);
}

// The first task of the run: plugins, then the app's setup.
void start_up(App app) {
  AppShared& shared = *Access::shared(app);
  for (const auto& plugin : shared.plugins) {
    if (auto started = plugin->on_setup(app); !started) {
      fail_setup(shared, fmt::format("plugin {}: {}", plugin->name(), started.error()));
      return;
    }
  }
  if (shared.setup) {
    if (auto ready = shared.setup(app); !ready) {
      fail_setup(shared, ready.error());
      return;
    }
  }
  // Closing a window is what ends a run; with none there is nothing to wait for.
  const std::lock_guard lock(shared.windows_mutex);
  if (shared.windows.empty() && !shared.run_until_exit) quit_loop(shared);
}

std::vector<std::shared_ptr<detail::WindowShared>> all_windows(const AppShared& app) {
  const std::lock_guard lock(app.windows_mutex);
  std::vector<std::shared_ptr<detail::WindowShared>> windows;
  for (const auto& [label, window] : app.windows) windows.push_back(window);
  return windows;
}

}  // namespace

void window_destroyed(AppShared& app, const std::string& label) {
  {
    const std::lock_guard lock(app.windows_mutex);
    app.windows.erase(label);
  }
  if (app.run_until_exit) return;
  // Hidden windows (e.g. a print job's) do not keep the app running.
  for (const auto& window : all_windows(app)) {
    if (window->window != nullptr && gtk_widget_get_visible(window->window)) return;
  }
  quit_loop(app);
}

}  // namespace gtk

AppBuilder::AppBuilder() : shared_(std::make_shared<AppShared>()) {}

AppBuilder& AppBuilder::identifier(std::string reverse_dns) {
  if (shared_) shared_->identifier = std::move(reverse_dns);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupFunction setup) {
  if (shared_) shared_->setup = std::move(setup);
  return *this;
}

AppBuilder& AppBuilder::run_until_exit() {
  if (shared_) shared_->run_until_exit = true;
  return *this;
}

AppBuilder& AppBuilder::command_handler(std::vector<std::string> commands, CommandHandler handler) {
  if (!shared_) return *this;
  shared_->command_names = std::move(commands);
  shared_->command_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::capability(Capability capability) {
  if (shared_) shared_->capabilities.push_back(std::move(capability));
  return *this;
}

void AppBuilder::add_plugin(std::shared_ptr<Plugin> plugin) {
  if (shared_ && plugin) shared_->plugins.push_back(std::move(plugin));
}

void AppBuilder::note_fault(std::string fault) {
  if (shared_ && shared_->builder_fault.empty()) shared_->builder_fault = std::move(fault);
}

StateRegistry& AppBuilder::registry() {
  // A builder that has built its app keeps a fresh registry so misuse stays harmless.
  if (!shared_) shared_ = std::make_shared<AppShared>();
  return shared_->registry;
}

AppBuilder& AppBuilder::trust_certificate(std::filesystem::path pem_file) {
  if (!shared_) shared_ = std::make_shared<AppShared>();
  shared_->trusted_certificates.push_back(std::move(pem_file));
  return *this;
}

namespace {

// Accepts the certificate in `pem_file` for every DNS name and IP address it names.
std::expected<void, std::string> allow_certificate(WebKitWebContext* context, const std::filesystem::path& pem_file) {
  GError* raw_error = nullptr;
  gtk::GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_file(pem_file.c_str(), &raw_error));
  if (!certificate) {
    const gtk::GHandle<GError, g_error_free> error(raw_error);
    return std::unexpected(fmt::format("certificate {}: {}", pem_file.string(), error ? error->message : "unreadable"));
  }
  std::vector<std::string> hosts;
  if (const gtk::GHandle<GPtrArray, g_ptr_array_unref> names(g_tls_certificate_get_dns_names(certificate.get())); names) {
    for (guint i = 0; i < names->len; ++i) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(static_cast<GBytes*>(names->pdata[i]), &size));
      hosts.emplace_back(data, size);
    }
  }
  if (const gtk::GHandle<GPtrArray, g_ptr_array_unref> addresses(g_tls_certificate_get_ip_addresses(certificate.get()));
      addresses) {
    for (guint i = 0; i < addresses->len; ++i) {
      const gtk::GHandle<char, g_free> text(g_inet_address_to_string(static_cast<GInetAddress*>(addresses->pdata[i])));
      hosts.emplace_back(text.get());
    }
  }
  if (hosts.empty()) return std::unexpected(fmt::format("certificate {} names no host", pem_file.string()));
  for (const auto& host : hosts) webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), host.c_str());
  return {};
}

std::expected<void, std::string> allow_certificates(const AppShared& app, WebKitWebContext* context) {
  for (const auto& pem_file : app.trusted_certificates) {
    if (auto allowed = allow_certificate(context, pem_file); !allowed) return allowed;
  }
  return {};
}

// Loads the extension into the context's web processes; in its isolated mode
// for `isolated_document`, when one is given.
void load_web_extension(WebKitWebContext* context, std::string directory,
                        std::optional<std::string> isolated_document) {
  gtk::connect_signal(
      context, "initialize-web-extensions",
      std::function<void(WebKitWebContext*)>([directory = std::move(directory),
                                              isolated_document = std::move(isolated_document)](
                                                 WebKitWebContext* initialising) {
        webkit_web_context_set_web_extensions_directory(initialising, directory.c_str());
        webkit_web_context_set_web_extensions_initialization_user_data(
            initialising, isolated_document ? g_variant_new(gtk::policy_protocol::isolated_initialisation_type,
                                                            gtk::channel_protocol::version, isolated_document->c_str())
                                            : g_variant_new_string(gtk::channel_protocol::version));
      }));
}

}  // namespace

namespace gtk {

std::expected<GObjectPtr<WebKitWebContext>, std::string> isolated_web_context(const AppShared& app,
                                                                              const std::string& document) {
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
  load_web_extension(context.get(), app.web_extension_directory, document);
  if (auto allowed = allow_certificates(app, context.get()); !allowed) return std::unexpected(allowed.error());
  return context;
}

}  // namespace gtk

std::expected<App, std::string> AppBuilder::build() {
  auto shared = std::exchange(shared_, nullptr);
  if (!shared) return std::unexpected("this builder has built its app already");
  if (!shared->builder_fault.empty()) return std::unexpected(shared->builder_fault);
  if (auto fault = identifier_fault(shared->identifier); !fault.empty()) return std::unexpected(fault);
  for (const auto& capability : shared->capabilities) {
    if (auto fault = capability_fault(capability); !fault.empty()) return std::unexpected(fault);
  }
  auto extension_directory = gtk::web_extension_directory();
  if (!extension_directory) return std::unexpected(extension_directory.error());
  auto data = data_dir(shared->identifier);
  auto cache = cache_dir(shared->identifier);
  if (!data) return std::unexpected(data.error());
  if (!cache) return std::unexpected(cache.error());

  g_set_prgname(shared->identifier.c_str());  // the X11 window class
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(display != nullptr ? fmt::format("cannot open display {}", display)
                                              : std::string("cannot open display (DISPLAY is not set)"));
  }
  shared->ui_thread = std::this_thread::get_id();

  // Cookies and storage under the app's own folders, not WebKit's defaults.
  gtk::GObjectPtr<WebKitWebsiteDataManager> website_data(webkit_website_data_manager_new(
      "base-data-directory", (*data / "webkit").c_str(), "base-cache-directory", (*cache / "webkit").c_str(), nullptr));
  shared->web_context.reset(webkit_web_context_new_with_website_data_manager(website_data.get()));
  shared->web_extension_directory = *extension_directory;
  load_web_extension(shared->web_context.get(), shared->web_extension_directory, std::nullopt);
  if (auto allowed = allow_certificates(*shared, shared->web_context.get()); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return Access::app(std::move(shared));
}

int App::run(RunEventHandler on_event) {
  AppShared& shared = *shared_;
  if (!on_ui_thread()) {
    std::fprintf(stderr, "App::run: call it on the thread that built the app\n");
    return 1;
  }
  if (std::exchange(shared.ran, true)) {
    std::fprintf(stderr, "App::run: an app runs once\n");
    return 1;
  }
  gtk::GHandle<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(nullptr, FALSE));
  shared.loop = loop.get();
  gtk::post_to_ui([app = *this] { gtk::start_up(app); });
  g_main_loop_run(loop.get());
  shared.loop = nullptr;

  for (const auto& window : gtk::all_windows(shared)) {
    if (window->window != nullptr) gtk_widget_destroy(window->window);
  }
  App app = *this;
  if (on_event) on_event(app, RunEvent::Exit);
  for (const auto& plugin : shared.plugins) plugin->on_exit(app);
  // Handlers often hold an App; dropping them ends that cycle.
  shared.setup = nullptr;
  shared.command_handler = nullptr;
  // WebKit must be let go on the UI thread; the last App handle may go on a
  // runtime worker, with a task that held it.
  shared.web_context.reset();
  return shared.exit_status;
}

void App::exit(int status) const {
  run_on_ui([shared = shared_, status] {
    shared->exit_status = status;
    gtk::quit_loop(*shared);
  });
}

void App::run_on_ui(UiTask task) const { gtk::post_to_ui(std::move(task)); }

bool App::on_ui_thread() const { return std::this_thread::get_id() == shared_->ui_thread; }

std::optional<Window> App::get_window(std::string_view label) const {
  const std::lock_guard lock(shared_->windows_mutex);
  const auto found = shared_->windows.find(label);
  if (found == shared_->windows.end()) return std::nullopt;
  return Access::window(found->second);
}

StateRegistry& App::registry() const { return shared_->registry; }

const std::string& App::identifier() const { return shared_->identifier; }

std::expected<std::filesystem::path, std::string> App::config_dir() const {
  return platform::config_dir(shared_->identifier);
}

std::expected<std::filesystem::path, std::string> App::cache_dir() const {
  return platform::cache_dir(shared_->identifier);
}

std::expected<std::filesystem::path, std::string> App::data_dir() const {
  return platform::data_dir(shared_->identifier);
}

std::expected<void, std::string> App::open_url(std::string_view url) const { return platform::open_url(url); }

}  // namespace corvane::platform
