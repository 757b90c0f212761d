// The application on GTK: initialisation, the WebKit context with the
// channel's web process extension, the main loop and its end.
#include "platform/app.h"
#include "platform/failure_notice.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <ranges>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/gtk/app_shared.h"
#include "platform/gtk/channel_protocol.h"
#include "platform/gtk/policy_protocol.h"
#include "platform/paths.h"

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

// A variable's value, or nothing when it is unset or empty.
std::optional<std::string_view> environment_value(const char* name) {
  const char* value = g_getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

// Why GTK opened no display, naming the displays it looked for: unless
// GDK_BACKEND says otherwise, the Wayland one first when WAYLAND_DISPLAY is
// set, then the X11 one.
std::string display_failure() {
  const auto backends = environment_value("GDK_BACKEND");
  const auto wayland_display = environment_value("WAYLAND_DISPLAY");
  const auto x11_display = environment_value("DISPLAY");
  bool tries_wayland = wayland_display.has_value();
  bool tries_x11 = true;
  if (backends && *backends != "*") {
    tries_wayland = tries_x11 = false;
    for (const auto backend : std::views::split(*backends, ',')) {
      const std::string_view name(backend.begin(), backend.end());
      tries_wayland = tries_wayland || name == "wayland" || (name == "*" && wayland_display);
      tries_x11 = tries_x11 || name == "x11" || name == "*";
    }
  }
  std::vector<std::string> displays;
  if (tries_wayland) {
    displays.push_back(wayland_display ? fmt::format("Wayland display {}", *wayland_display)
                                       : "a Wayland display (WAYLAND_DISPLAY is not set)");
  }
  if (tries_x11) {
    displays.push_back(x11_display ? fmt::format("X11 display {}", *x11_display)
                                   : "an X11 display (DISPLAY is not set)");
  }
  if (displays.empty()) return fmt::format("cannot open a display of the backends GDK_BACKEND={} names", *backends);
  return fmt::format("cannot open {}", fmt::join(displays, " or "));
}

}  // namespace

}  // namespace gtk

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

// Loads the extension into the context's web processes, in its isolated
// mode when `isolated`.
void load_web_extension(WebKitWebContext* context, std::string directory, bool isolated) {
  gtk::connect_signal(context, "initialize-web-extensions",
                      std::function<void(WebKitWebContext*)>(
                          [directory = std::move(directory), isolated](WebKitWebContext* initialising) {
                            webkit_web_context_set_web_extensions_directory(initialising, directory.c_str());
                            webkit_web_context_set_web_extensions_initialization_user_data(
                                initialising, isolated ? g_variant_new(gtk::policy_protocol::isolated_initialisation_type,
                                                                       gtk::channel_protocol::version)
                                                       : g_variant_new_string(gtk::channel_protocol::version));
                          }));
}

}  // namespace

namespace gtk {

std::expected<GObjectPtr<WebKitWebContext>, std::string> isolated_web_context(const AppShared& app) {
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
  load_web_extension(context.get(), app.web_extension_directory, true);
  if (auto allowed = allow_certificates(app, context.get()); !allowed) return std::unexpected(allowed.error());
  return context;
}

}  // namespace gtk

std::expected<App, std::string> AppBuilder::build() {
  auto checked = take_checked();
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto shared = std::move(*checked);
  auto extension_directory = gtk::web_extension_directory();
  if (!extension_directory) return std::unexpected(extension_directory.error());
  auto data = data_dir(shared->identifier);
  auto cache = cache_dir(shared->identifier);
  if (!data) return std::unexpected(data.error());
  if (!cache) return std::unexpected(cache.error());

  g_set_prgname(shared->identifier.c_str());  // the X11 window class
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(gtk::display_failure());
  shared->ui_thread = std::this_thread::get_id();

  // Cookies and storage under the app's own folders, not WebKit's defaults.
  gtk::GObjectPtr<WebKitWebsiteDataManager> website_data(webkit_website_data_manager_new(
      "base-data-directory", (*data / "webkit").c_str(), "base-cache-directory", (*cache / "webkit").c_str(), nullptr));
  shared->web_context.reset(webkit_web_context_new_with_website_data_manager(website_data.get()));
  shared->web_extension_directory = *extension_directory;
  load_web_extension(shared->web_context.get(), shared->web_extension_directory, false);
  if (auto allowed = allow_certificates(*shared, shared->web_context.get()); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return Access::app(std::move(shared));
}

void App::run_on_ui(UiTask task) const { gtk::post_to_ui(std::move(task)); }

namespace detail {

AppCore& core(AppShared& app) { return app; }
WindowCore& core(WindowShared& window) { return window; }
std::shared_ptr<AppShared> make_app_shared() { return std::make_shared<AppShared>(); }

void run_loop(AppShared& app, UiTask start) {
  gtk::GHandle<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(nullptr, FALSE));
  app.loop = loop.get();
  // A till's session ends (log-out, shut-down) with SIGTERM or SIGHUP while
  // the shell is open: the run ends as when its last window closes, the
  // exit event told that the session is ending (a staged update is then
  // kept for a later run, never installed: the installer could be killed
  // half way).
  // GLib's sources run on this loop, outside the signal handler.
  for (const int signal : {SIGTERM, SIGHUP}) {
    gtk::GHandle<GSource, gtk::destroy_source> source(g_unix_signal_source_new(signal));
    g_source_set_callback(
        source.get(),
        +[](gpointer data) -> gboolean {
          end_with_session(*static_cast<AppShared*>(data));
          return G_SOURCE_CONTINUE;
        },
        &app, nullptr);
    g_source_attach(source.get(), nullptr);
    app.end_signals.push_back(std::move(source));
  }
  gtk::post_to_ui(std::move(start));
  g_main_loop_run(loop.get());
  app.loop = nullptr;
}

void quit_loop(AppShared& app) {
  if (app.loop != nullptr) g_main_loop_quit(app.loop);
}

void fail_run(AppShared& app, std::string_view error) {
  std::fprintf(stderr, "Failed to setup app: %.*s\n", static_cast<int>(error.size()), error.data());
  app.exit_status = 1;
  quit_loop(app);
}

void release_toolkit(AppShared& app) {
  app.keep_isolated_view_ready = false;
  gtk::release_isolated_contexts(app);
  app.web_context.reset();
  // The signals' default action (the end of the process) is back.
  app.end_signals.clear();
}

bool window_shown(WindowShared& window) { return window.window != nullptr && gtk_widget_get_visible(window.window); }

void destroy_native_window(WindowShared& window) {
  if (window.window != nullptr) gtk_widget_destroy(window.window);
  if (window.awaiting_context) gtk::withdraw_waiting_window(window);
}

}  // namespace detail

// A session's log keeps the program's standard error; there is no box to show.
void show_failure_notice(std::string_view, std::string_view) {}

}  // namespace corvane::platform
