// Keeps the panel in the main window through what a till meets: a panel that
// cannot be reached at opening, a network that drops, a page whose process
// dies or hangs. It decides; the main window carries the decisions out. On
// the UI thread only.
//
// - A panel load that fails shows the offline page, which loads the panel
//   again by itself after 2 s, then 4, 8... at most 60 s between tries, and
//   at once when the system says the network is back. Each try loads the
//   panel's address chosen at start.
// - A page whose process ended (it crashed, or hung and was ended) is
//   reloaded once, at once: the panel document it showed. If it ends again
//   within a short time, the offline page says so, and only "Try again"
//   loads the panel (a page that takes its process down would otherwise do
//   so without end).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/url.h"
#include "platform/window.h"
#include "shell/offline_page.h"

namespace corvane::shell {

class PanelKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  // Within this of a reload for an ended process, another end shows the
  // offline page.
  static constexpr std::chrono::seconds repeated_end_window{30};
  static constexpr std::chrono::seconds default_first_retry{2};
  static constexpr std::chrono::seconds longest_retry{60};

  struct Load {
    std::string address;
  };
  struct ShowOffline {
    OfflinePage page;
  };
  using Step = std::variant<std::monostate, Load, ShowOffline>;

  // `first_retry` only differs in tests that must tell a click from a try
  // of the offline page's own; the longest wait is then at least that.
  PanelKeeper(base::Url panel_url, std::string product_name, std::chrono::seconds first_retry = default_first_retry);

  Step load_failed(const base::Url& address, platform::LoadFailure why);
  // A document loaded without error (the app's own page is not one). True
  // when the panel is back after the offline page.
  bool page_loaded(std::string_view address);
  // `shown`: the address the window showed when its process ended, which a
  // route change of the page (`history.pushState`) moves within its document.
  Step process_ended(platform::PageProcessEnd why, Clock::time_point now, std::string_view shown = {});
  Step network_available();

  bool offline_shown() const { return offline_shown_; }
  const std::string& product_name() const { return product_name_; }

 private:
  ShowOffline offline(Unavailable why, std::string address_tried, std::optional<int> retry_in_seconds);

  base::Url panel_url_;
  std::string product_name_;
  std::chrono::seconds first_retry_;
  std::optional<std::string> route_shown(std::string_view shown) const;

  std::optional<std::string> last_document_;  // the last panel document shown
  int failed_tries_ = 0;                      // failed loads since the panel last loaded
  bool offline_shown_ = false;
  bool retrying_ = false;  // the offline page shown tries again by itself
  std::optional<Clock::time_point> last_reload_for_end_;
};

}  // namespace corvane::shell
