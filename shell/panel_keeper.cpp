#include "shell/panel_keeper.h"

#include <algorithm>

namespace corvane::shell {
namespace {

Unavailable unavailable_for(platform::LoadFailure why) {
  switch (why) {
    case platform::LoadFailure::Offline: return Unavailable::Offline;
    case platform::LoadFailure::NameNotFound: return Unavailable::NameNotFound;
    case platform::LoadFailure::Refused: return Unavailable::Refused;
    case platform::LoadFailure::TimedOut: return Unavailable::TimedOut;
    case platform::LoadFailure::NotPrivate: return Unavailable::NotPrivate;
    case platform::LoadFailure::Other: return Unavailable::Other;
  }
  return Unavailable::Other;
}

}  // namespace

PanelKeeper::PanelKeeper(base::Url panel_url, std::string product_name, std::chrono::seconds first_retry)
    : panel_url_(std::move(panel_url)), product_name_(std::move(product_name)), first_retry_(first_retry) {}

PanelKeeper::ShowOffline PanelKeeper::offline(Unavailable why, std::string address_tried,
                                              std::optional<int> retry_in_seconds) {
  offline_shown_ = true;
  retrying_ = retry_in_seconds.has_value();
  return {OfflinePage{product_name_, why, std::move(address_tried), panel_url_.href(), retry_in_seconds}};
}

PanelKeeper::Step PanelKeeper::load_failed(const base::Url& address, platform::LoadFailure why) {
  // 2 s after the first failure, doubling, at most 60 s.
  const int doublings = std::min(failed_tries_, 6);
  failed_tries_ += 1;
  const auto delay = std::min(first_retry_ * (1 << doublings), std::max(longest_retry, first_retry_));
  return offline(unavailable_for(why), address.href(), static_cast<int>(delay.count()));
}

bool PanelKeeper::page_loaded(std::string_view address) {
  if (address == platform::own_page_address) return false;
  last_document_ = std::string(address);
  failed_tries_ = 0;
  return std::exchange(offline_shown_, false);
}

// The route the panel's page was on: the address shown, when it is of the
// last panel document's origin (a route change by `history.pushState`
// stays within it; an error page or a blank one is of none); else that
// document.
std::optional<std::string> PanelKeeper::route_shown(std::string_view shown) const {
  if (!last_document_ || shown.empty() || shown == platform::own_page_address) return last_document_;
  const auto route = base::Url::parse(shown);
  const auto document = base::Url::parse(*last_document_);
  if (!route || !document || !route->tuple_origin() || route->tuple_origin() != document->tuple_origin()) {
    return last_document_;
  }
  return route->href();
}

PanelKeeper::Step PanelKeeper::process_ended(platform::PageProcessEnd why, Clock::time_point now,
                                             std::string_view shown) {
  const auto route = route_shown(shown);
  const bool ended_again = last_reload_for_end_ && now - *last_reload_for_end_ < repeated_end_window;
  if (ended_again) {
    last_reload_for_end_.reset();
    return offline(why == platform::PageProcessEnd::Unresponsive ? Unavailable::StoppedAnswering
                                                                  : Unavailable::StoppedWorking,
                   route.value_or(panel_url_.href()), std::nullopt);
  }
  last_reload_for_end_ = now;
  // The offline page's own process: the panel is what it would load next.
  if (offline_shown_) return Load{panel_url_.href()};
  return Load{route.value_or(panel_url_.href())};
}

PanelKeeper::Step PanelKeeper::network_available() {
  if (!offline_shown_ || !retrying_) return {};
  return Load{panel_url_.href()};
}

}  // namespace corvane::shell
