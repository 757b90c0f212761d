// What the main window does when the panel cannot be shown, and the page it
// shows then.
#include "shell/panel_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

using platform::LoadFailure;
using platform::PageProcessEnd;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

const base::Url panel = base::Url::parse("https://panel.example/till?shop=4").value();
const base::Url sales = base::Url::parse("https://panel.example/sales/17").value();

PanelKeeper keeper() { return PanelKeeper(panel, "Corvane"); }

PanelKeeper::ShowOffline offline(const PanelKeeper::Step& step) {
  const auto* shown = std::get_if<PanelKeeper::ShowOffline>(&step);
  EXPECT_NE(shown, nullptr) << "no offline page";
  return shown != nullptr ? *shown : PanelKeeper::ShowOffline{};
}

std::string loaded_address(const PanelKeeper::Step& step) {
  const auto* load = std::get_if<PanelKeeper::Load>(&step);
  return load != nullptr ? load->address : "(no load)";
}

TEST(PanelKeeper, EachFailedLoadShowsWhyAndWaitsLongerUntilTheNextTry) {
  const struct {
    LoadFailure failure;
    Unavailable shown;
  } kinds[] = {
      {LoadFailure::Offline, Unavailable::Offline},       {LoadFailure::NameNotFound, Unavailable::NameNotFound},
      {LoadFailure::Refused, Unavailable::Refused},       {LoadFailure::TimedOut, Unavailable::TimedOut},
      {LoadFailure::NotPrivate, Unavailable::NotPrivate}, {LoadFailure::Other, Unavailable::Other},
  };
  for (const auto& kind : kinds) {
    auto kept = keeper();
    const auto page = offline(kept.load_failed(sales, kind.failure)).page;
    EXPECT_EQ(page.why, kind.shown);
    EXPECT_EQ(page.address_tried, sales.href());
    EXPECT_EQ(page.panel_address, panel.href()) << "a try loads the panel chosen at start";
    EXPECT_EQ(page.retry_in_seconds, 2);
  }

  auto kept = keeper();
  std::vector<int> waits;
  for (int failure = 0; failure < 9; ++failure) {
    waits.push_back(offline(kept.load_failed(panel, LoadFailure::Refused)).page.retry_in_seconds.value_or(-1));
  }
  EXPECT_THAT(waits, testing::ElementsAre(2, 4, 8, 16, 32, 60, 60, 60, 60));
  EXPECT_TRUE(kept.offline_shown());

  // The panel back: the next failure starts from the shortest wait again.
  EXPECT_FALSE(kept.page_loaded(platform::own_page_address)) << "the offline page is no panel";
  EXPECT_TRUE(kept.page_loaded(panel.href()));
  EXPECT_FALSE(kept.page_loaded(sales.href()));
  EXPECT_EQ(offline(kept.load_failed(panel, LoadFailure::Offline)).page.retry_in_seconds, 2);

  auto patient = PanelKeeper(panel, "Corvane", 3600s);
  EXPECT_EQ(offline(patient.load_failed(panel, LoadFailure::Offline)).page.retry_in_seconds, 3600);
  EXPECT_EQ(offline(patient.load_failed(panel, LoadFailure::Offline)).page.retry_in_seconds, 3600);
}

TEST(PanelKeeper, TheNetworksReturnTriesAtOnceOnlyWhileALoadFailureIsShown) {
  auto kept = keeper();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(kept.network_available())) << "the panel is shown";
  (void)kept.load_failed(panel, LoadFailure::Offline);
  EXPECT_EQ(loaded_address(kept.network_available()), panel.href());
  (void)kept.page_loaded(sales.href());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(kept.network_available()));

  // A page that took its process down twice waits for a person.
  const auto start = PanelKeeper::Clock::now();
  (void)kept.process_ended(PageProcessEnd::Crashed, start);
  (void)kept.process_ended(PageProcessEnd::Crashed, start + 1s);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(kept.network_available()));
}

TEST(PanelKeeper, AnEndedProcessIsReloadedOnceAndAnotherEndSoonAfterShowsWhy) {
  const auto start = PanelKeeper::Clock::now();
  auto kept = keeper();
  EXPECT_EQ(loaded_address(kept.process_ended(PageProcessEnd::Crashed, start)), panel.href())
      << "nothing shown yet: the panel";
  (void)kept.page_loaded(sales.href());
  const auto twice = offline(kept.process_ended(PageProcessEnd::OutOfMemory, start + 5s)).page;
  EXPECT_EQ(twice.why, Unavailable::StoppedWorking);
  EXPECT_EQ(twice.address_tried, sales.href());
  EXPECT_EQ(twice.retry_in_seconds, std::nullopt) << "no countdown: only a person tries again";

  // Ends far apart are each reloaded, at the document shown.
  auto apart = keeper();
  (void)apart.page_loaded(sales.href());
  EXPECT_EQ(loaded_address(apart.process_ended(PageProcessEnd::Ended, start)), sales.href());
  EXPECT_EQ(loaded_address(apart.process_ended(PageProcessEnd::Crashed, start + 31s)), sales.href());
  const auto hung = offline(apart.process_ended(PageProcessEnd::Unresponsive, start + 40s)).page;
  EXPECT_EQ(hung.why, Unavailable::StoppedAnswering);

  // The offline page's own process: the panel is loaded.
  auto waiting = keeper();
  (void)waiting.page_loaded(sales.href());
  (void)waiting.load_failed(sales, LoadFailure::Refused);
  EXPECT_EQ(loaded_address(waiting.process_ended(PageProcessEnd::Crashed, start)), panel.href());
}

// The reload returns to the route the page was on: a `history.pushState`
// moved the address within the document loaded last. An address of another
// origin (the runtime's error page, a blank one, the app's own page) is no
// route of it.
TEST(PanelKeeper, AnEndedProcessIsReloadedAtTheRouteShown) {
  const auto start = PanelKeeper::Clock::now();
  struct Case {
    const char* shown;
    std::string reloaded;
  };
  for (const Case& route : {Case{"https://panel.example/sales/17/refund#line-2", "https://panel.example/sales/17/refund#line-2"},
                            Case{"https://panel.example/orders?day=3", "https://panel.example/orders?day=3"},
                            Case{"", sales.href()}, Case{"about:blank", sales.href()},
                            Case{"https://other.example/sales/17", sales.href()},
                            Case{"http://panel.example/sales/17/refund", sales.href()},
                            Case{"not an address", sales.href()}}) {
    SCOPED_TRACE(route.shown);
    auto kept = keeper();
    (void)kept.page_loaded(sales.href());
    EXPECT_EQ(loaded_address(kept.process_ended(PageProcessEnd::Crashed, start, route.shown)), route.reloaded);
  }
  // Nothing loaded yet: the panel, whatever is shown.
  auto fresh = keeper();
  EXPECT_EQ(loaded_address(fresh.process_ended(PageProcessEnd::Crashed, start, "https://panel.example/x")),
            panel.href());
}

TEST(OfflinePage, SaysWhatFailedAndOffersNoWayPastACertificate) {
  OfflinePage page{"Corvane", Unavailable::NotPrivate, "https://panel.example/", "https://panel.example/", 8};
  const std::string html = offline_page_html(page);
  EXPECT_THAT(html, HasSubstr("The connection to the panel is not private"));
  EXPECT_THAT(html, HasSubstr(">Try again</button>"));
  EXPECT_THAT(html, HasSubstr("data-retry-seconds=\"8\""));
  EXPECT_THAT(html, HasSubstr("<img src=\"data:image/png;base64,iVBORw0KGgo"));  // the icon, built in
  EXPECT_THAT(html, HasSubstr("default-src 'none'")) << "the page fetches nothing";
  EXPECT_THAT(html, Not(HasSubstr("ontinue")));

  page.why = Unavailable::StoppedWorking;
  page.retry_in_seconds.reset();
  const std::string waiting = offline_page_html(page);
  EXPECT_THAT(waiting, Not(HasSubstr("data-retry-seconds")));
  EXPECT_THAT(waiting, Not(HasSubstr("countdown\">")));
  EXPECT_THAT(waiting, HasSubstr("The panel stopped working twice in a short time."));
}

TEST(OfflinePage, TextsFromOutsideStayText) {
  const std::string hostile = "https://x/\"><script>alert(1)</script><img src=x onerror=alert(2)>'";
  const OfflinePage page{"Cor<b>vane</b>", Unavailable::Other, hostile, hostile, 2};
  const std::string html = offline_page_html(page);
  EXPECT_THAT(html, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(html, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  EXPECT_THAT(html, HasSubstr("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(html, HasSubstr("data-panel=\"https://x/&quot;&gt;&lt;script&gt;"));
  OfflinePage benign = page;
  benign.product_name = "Corvane";
  benign.address_tried = benign.panel_address = "https://x/";
  const auto tags = [](const std::string& text) { return std::ranges::count(text, '<'); };
  EXPECT_EQ(tags(html), tags(offline_page_html(benign))) << "no markup but the page's own";
}

}  // namespace
}  // namespace corvane::shell
