/*
 * Tests which web origins the bridge shows and answers. choose_panel() settles the panel from the
 * command line or the settings file and warns about a choice it rejects; navigation_verdict()
 * judges a target against that panel; ensure_panel_origin() decides from a page's address whether
 * the bridge answers it. They go by origin, not by whole address: path, query and fragment make no
 * difference, while scheme, host and port do.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bridge/origins.h"

namespace corvane::bridge {
namespace {

// The tests speak of the build's own origins, whatever the preset set them to.
const std::string production{PANEL_ORIGINS[0]};
// The index matters: these tests take entry 0 as production and entry 1 as staging.
const std::string staging{PANEL_ORIGINS[1]};
const std::string auth{AUTH_ORIGIN};

base::Url url(std::string_view text) {
  auto parsed = base::Url::parse(text);
  // EXPECT records the failure but does not leave the function, so `about:blank` is returned to
  // let the test go on.
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : *base::Url::parse("about:blank");
}

std::string host_of(const std::string& origin) { return origin.substr(origin.find("://") + 3); }

TEST(Origins, DeploymentOriginsAreCanonical) {
  for (const auto& origin : {production, staging, auth}) {
    // Later tests append a path or `:443` to these strings and compare computed origins with them.
    // A configured value with a capital letter, a default port or a trailing slash would break
    // that.
    EXPECT_EQ(origin_text(url(origin)), origin);
    EXPECT_EQ(url(origin).href(), origin + "/");
  }
}

TEST(Origins, OriginText) {
  EXPECT_EQ(origin_text(url("https://Example.COM:443/a?b#c")), "https://example.com");
  EXPECT_EQ(origin_text(url("http://example.com:8080/")), "http://example.com:8080");
  EXPECT_EQ(origin_text(url("https://bücher.example/")), "https://xn--bcher-kva.example");
  EXPECT_EQ(origin_text(url("blob:https://example.com/0c5d")), "https://example.com");
  // These have no origin to compare. `blob:` takes the origin of the address inside it, so
  // `blob:data:x` has none either.
  for (const char* opaque : {"about:blank", "data:text/html,x", "file:///tmp/a", "mailto:a@b.c", "tel:+9821",
                             "javascript:void(0)", "corvane://x", "blob:data:x"}) {
    EXPECT_EQ(origin_text(url(opaque)), std::nullopt) << opaque;
  }
}

struct ChoiceCase {
  std::optional<std::string> command_line;
  std::optional<std::string> file;
  std::string panel;
  std::vector<std::string> warnings;  // a warning ending in "..." is compared by its prefix
};

TEST(Origins, ChoosePanel) {
  const std::string production_host = host_of(production);
  // A valid command line wins, but the file is still read: staging plus broken JSON gives staging
  // and a warning. A rejected command line falls back to the file, then to production, with
  // warnings in that order. An empty command line is a rejected choice, not an absent one. A null
  // or missing `panel` passes without a warning. Unicode blanks around a name are trimmed, but a
  // byte order mark before the JSON is refused.
  const ChoiceCase cases[] = {
      {{}, {}, production, {}},
      {"staging", R"({"panel":"production"})", staging, {}},
      {"staging", R"({"panel":"production"} x)", staging, {"panel.json is not JSON: ..."}},
      {{}, R"({"panel":"staging"})", staging, {}},
      {"", R"({"panel":"staging"})", staging, {"`` is not a URL: ..."}},
      {"Staging", {}, production, {"`Staging` is not a URL: ..."}},
      {" \t production \n", R"({"panel":"staging"})", production, {}},
      {"\xE2\x80\x83staging\xC2\xA0", {}, staging, {}},
      {{}, R"({"panel":null})", production, {}},
      {{}, R"({})", production, {}},
      {{}, R"([])", production, {}},
      {{}, R"("staging")", production, {}},
      {{}, R"({"panel":5})", production, {"panel.json: `panel` must be a string"}},
      {{}, R"({"panel":["staging"]})", production, {"panel.json: `panel` must be a string"}},
      {{}, R"({"panel":"file:///C:/panel.html"})", production, {"`file:///C:/panel.html` has no origin"}},
      {{}, "\xEF\xBB\xBF{\"panel\":\"staging\"}", production, {"panel.json is not JSON: ..."}},
      {{}, "\r\n  \t{\"panel\":\"staging\", \"other\": 1}\n", staging, {}},
      {staging + "/orders?id=4#x", {}, staging, {}},
      {production + ":443/a", {}, production, {}},
      {"https://" + fmt::format("{}", production_host) + "./", {}, production,
       {fmt::format("`https://{}./` is not an allowed panel origin", production_host)}},
      {"http://" + production_host, {}, production,
       {fmt::format("`http://{}` is not an allowed panel origin", production_host)}},
      {production + ":8443", R"({"panel":"staging"})", staging,
       {fmt::format("`{}:8443` is not an allowed panel origin", production)}},
      {"https://example.com", R"({"panel":"nope"})", production,
       {"`https://example.com` is not an allowed panel origin", "`nope` is not a URL: ..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("command line {}, file {}", c.command_line.value_or("(none)"), c.file.value_or("(none)")));
    const auto choice = choose_panel(c.command_line, c.file);
    EXPECT_EQ(choice.panel_url.href(), c.panel + "/");
    ASSERT_EQ(choice.warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      const auto& expected = c.warnings[i];
      if (expected.ends_with("...")) {
        EXPECT_TRUE(choice.warnings[i].starts_with(expected.substr(0, expected.size() - 3))) << choice.warnings[i];
        // The bare prefix is not enough: some reason has to follow it.
        EXPECT_GT(choice.warnings[i].size(), expected.size() - 3) << "the reason is missing";
      } else {
        EXPECT_EQ(choice.warnings[i], expected);
      }
    }
  }
}

TEST(Origins, NavigationVerdicts) {
  const base::Url panel = url(production + "/");
  // The panel, its blobs, the auth origin and `about:blank` stay. Other http and https pages, mail
  // and phone links go outside. The remaining schemes here are blocked even on the panel's host,
  // as the `ws:` row shows.
  const std::pair<std::string, NavigationVerdict> cases[] = {
      {"about:blank", NavigationVerdict::Stay},
      {production + "/orders/7?x#y", NavigationVerdict::Stay},
      {production + ":443/", NavigationVerdict::Stay},
      {"blob:" + production + "/5f0e", NavigationVerdict::Stay},
      {auth + "/login", NavigationVerdict::Stay},
      {staging + "/", NavigationVerdict::OpenOutside},
      {"http://" + host_of(production) + "/", NavigationVerdict::OpenOutside},
      {production + ":8443/", NavigationVerdict::OpenOutside},
      {"https://example.com/", NavigationVerdict::OpenOutside},
      {"mailto:shop@example.com", NavigationVerdict::OpenOutside},
      {"tel:+982100000000", NavigationVerdict::OpenOutside},
      {"data:text/html,<p>x</p>", NavigationVerdict::Block},
      {"file:///etc/passwd", NavigationVerdict::Block},
      {"javascript:alert(1)", NavigationVerdict::Block},
      {"ws://" + host_of(production) + "/", NavigationVerdict::Block},
      {"ftp://example.com/", NavigationVerdict::Block},
      {"corvane-helper://open", NavigationVerdict::Block},
  };
  for (const auto& [target, verdict] : cases) EXPECT_EQ(navigation_verdict(panel, url(target)), verdict) << target;
  // The chosen panel decides: with staging chosen, production goes outside.
  EXPECT_EQ(navigation_verdict(url(staging + "/"), url(production + "/")), NavigationVerdict::OpenOutside);
  EXPECT_EQ(navigation_verdict(url(staging + "/"), url(staging + "/x")), NavigationVerdict::Stay);
}

TEST(Origins, GuardAdmitsOnlyPanelOrigins) {
  // Both panel origins pass whichever was chosen, since the call does not include the choice.
  for (const auto& page : {production + "/", staging + "/orders?x=1", production + ":443/#top"}) {
    EXPECT_TRUE(ensure_panel_origin(page).has_value()) << page;
  }
  // The auth origin may be shown in the window, yet it gets no answer. The second value is what
  // the message names: the origin or, where there is none, just the scheme, so a local file's path
  // is left out.
  const std::pair<std::string, std::string> refused[] = {
      {auth + "/login", auth},
      {"http://" + host_of(production) + "/", "http://" + host_of(production)},
      {production + ":8443/", production + ":8443"},
      {"https://example.com/x", "https://example.com"},
      {"about:blank", "about"},
      {"data:text/html,x", "data"},
      {"file:///tmp/job-1-1.html", "file"},
  };
  for (const auto& [page, shown] : refused) {
    EXPECT_EQ(ensure_panel_origin(page).error(),
              (Error{"the bridge does not answer " + shown, ErrorCode::refused}))
        << page;
  }
  // Not knowing the page address is a failure, not a refusal, so the code differs from the rows
  // above. The given reason is kept.
  EXPECT_EQ(ensure_panel_origin(std::unexpected(std::string("the web view is gone"))).error(),
            (Error{"page address: the web view is gone", ErrorCode::failed}));
  const auto unparsable = ensure_panel_origin(std::string("no scheme here"));
  EXPECT_EQ(unparsable.error().code, ErrorCode::failed);
  EXPECT_TRUE(unparsable.error().message.starts_with("page address: ")) << unparsable.error().message;
}

}  // namespace
}  // namespace corvane::bridge
