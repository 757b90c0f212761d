// The URL opener on Linux: GIO's default application for the scheme
// (mimeapps.list, x-scheme-handler/<scheme>), started with the address as
// its argument. No shell and no command line of ours is involved.
#include "platform/opener.h"

#include <gio/gio.h>

#include <fmt/format.h>

#include "base/url.h"
#include "platform/gtk/glib_handle.h"

namespace corvane::platform {

std::expected<void, std::string> open_url(std::string_view url) {
  auto address = base::Url::parse(url);
  if (!address) return std::unexpected(fmt::format("cannot open `{}`: {}", url, address.error()));
  const std::string scheme(address->scheme());
  gtk::GObjectPtr<GAppInfo> application(g_app_info_get_default_for_uri_scheme(scheme.c_str()));
  if (!application) return std::unexpected(fmt::format("no application opens {}: addresses", scheme));

  std::string href = address->href();
  GList addresses{};  // a one-element list on the stack; GIO only reads it
  addresses.data = href.data();
  gtk::GErrorPtr error;
  if (!g_app_info_launch_uris(application.get(), &addresses, nullptr, &error.reset())) {
    return std::unexpected(fmt::format("cannot open {} with {}: {}", href, g_app_info_get_name(application.get()),
                                       error ? error->message : "unknown error"));
  }
  return {};
}

}  // namespace corvane::platform
