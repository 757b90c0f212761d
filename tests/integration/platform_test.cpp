// The platform layer for real: WebKitGTK windows on a private Xvfb display,
// test pages served on 127.0.0.1 (two ports, two origins) or through a
// loopback proxy (named hosts), the command channel and the page policy end
// to end, a user's clicks by xdotool. Every run is bounded by a watchdog.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/app.h"
#include "platform/gtk/native.h"
#include "platform/network_watch.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "platform/web_policy.h"
#include "platform/window.h"
#include "platform_test_support.h"

namespace corvane::platform {
namespace {

using base::Json;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr const char* identifier = "io.corvane.platform-test";

// ---------------------------------------------------------------- pages

// The allowed page: waits for both iframes to report, then makes every kind
// of call and hands the outcomes back through the channel itself.
constexpr const char* channel_page = R"html(<!doctype html><meta charset="utf-8"><title>channel</title>
<script>
const frames = {};
let framesPending = 2;
const settle = (promise) => promise.then((value) => ({ ok: true, value }), (reason) => ({ ok: false, reason }));
window.addEventListener('message', (event) => {
  frames[event.data.frame] = event.data;
  if (--framesPending === 0) runCalls();
});
// Buffers the channel has read stay the page's own: it can still transfer
// them, and a script's own set() is never called.
async function transferableAfterwards(channel) {
  const buffer = new Uint8Array([4, 5, 6]).buffer;
  const viewed = new ArrayBuffer(8);
  new Uint8Array(viewed).set([0, 0, 1, 2, 3, 4, 0, 0]);
  const realSet = Object.getPrototypeOf(Uint8Array.prototype).set;
  Object.getPrototypeOf(Uint8Array.prototype).set = function () { throw new Error('the page\'s set()'); };
  const sent = [await settle(channel.invoke('bytes', buffer)),
                await settle(channel.invoke('bytes', new Uint16Array(viewed, 2, 2)))];
  Object.getPrototypeOf(Uint8Array.prototype).set = realSet;
  const transfer = (moved) => {
    try { return structuredClone(moved, { transfer: [moved] }).byteLength + '/' + moved.byteLength; }
    catch (e) { return String(e); }
  };
  return { sent, moved: [transfer(buffer), transfer(viewed)] };
}
async function runCalls() {
  const channel = window.__CORVANE__;
  let replaced = 'no';
  try { window.__CORVANE__ = null; channel.invoke = null; } catch (e) { replaced = 'threw'; }
  const results = {
    echo: await settle(channel.invoke('echo', { text: 'hello', numbers: [1, 2.5, -3], nested: { yes: true } })),
    fail: await settle(channel.invoke('fail', { why: 'asked to' })),
    unknown: await settle(channel.invoke('nonexistent', {})),
    not_granted: await settle(channel.invoke('secret', {})),
    bytes_to_json_only: await settle(channel.invoke('echo', new Uint8Array([1, 2, 3]))),
    bytes_view: await settle(channel.invoke('bytes', new Uint8Array([0, 7, 255, 128]).subarray(1, 3))),
    bytes_buffer: await settle(channel.invoke('bytes', new Uint8Array([9, 8]).buffer)),
    transferable: await transferableAfterwards(channel),
    threaded: await settle(channel.invoke('threaded', {})),
    dropped: await settle(channel.invoke('dropped', {})),
    tricky: await settle(channel.invoke('tricky', {})),
    no_arguments: await settle(channel.invoke('echo')),
    not_json: await settle(channel.invoke('echo', { big: 1n })),
    no_name: await settle(channel.invoke(42, {})),
    lone_surrogate: await settle(channel.invoke('echo\uD800', {})),
    by_call: await settle(channel.invoke.call(null, 'echo', { by: 'call' })),
    by_bind: await settle(channel.invoke.bind(channel, 'echo')({ by: 'bind' })),
    pwned: typeof window.__pwned,
    still_there: window.__CORVANE__ === channel && typeof channel.invoke === 'function',
    replaced,
    frames,
  };
  await channel.invoke('report', results);
}
</script>
<iframe src="{{B}}/cross_frame.html"></iframe>
<iframe src="/same_frame.html"></iframe>
)html";

// A frame from the other origin tries every way to the channel it can think
// of. Should a frame ever get a channel of its own, it calls through it, so
// the UI process's own check of the sender is exercised too.
constexpr const char* cross_frame_page = R"html(<!doctype html><script>
const out = { frame: 'cross', own: typeof window.__CORVANE__, webkit: typeof window.webkit };
try { out.parent = typeof parent.__CORVANE__; } catch (e) { out.parent = 'blocked'; }
try { out.top = typeof top.__CORVANE__; } catch (e) { out.top = 'blocked'; }
try { top.__CORVANE__.invoke('smuggle', {}); out.call = 'made'; } catch (e) { out.call = 'blocked'; }
try { out.descriptor = typeof Object.getOwnPropertyDescriptor(top, '__CORVANE__'); } catch (e) { out.descriptor = 'blocked'; }
try { top.location.href = "javascript:window.__CORVANE__.invoke('smuggle', {})"; } catch (e) {}
const done = () => parent.postMessage(out, '*');
if (window.__CORVANE__) {
  window.__CORVANE__.invoke('smuggle', {}).then(() => { out.own_call = 'resolved'; }, (e) => { out.own_call = e; }).then(done);
} else {
  done();
}
</script>)html";

constexpr const char* same_frame_page = R"html(<!doctype html><script>
const out = { frame: 'same', own: typeof window.__CORVANE__, parent: typeof parent.__CORVANE__ };
const done = () => parent.postMessage(out, '*');
if (window.__CORVANE__) {
  window.__CORVANE__.invoke('smuggle', {}).then(() => { out.own_call = 'resolved'; }, (e) => { out.own_call = e; }).then(done);
} else {
  done();
}
</script>)html";

// A page that may not use the channel reports its outcome over HTTP.
constexpr const char* refused_page = R"html(<!doctype html><script>
const report = (outcome) => fetch('/report?' + encodeURIComponent(JSON.stringify(outcome)));
window.__CORVANE__.invoke('echo', {}).then(
  (value) => report({ window: '{{LABEL}}', ok: true, value }),
  (reason) => report({ window: '{{LABEL}}', ok: false, reason }));
</script>)html";

// The reply text a page must receive as data, never as markup or script.
const std::string tricky_text = "</script><script>window.__pwned=1</script>\"'\\`${x}\u2028 \xc3\xa9";

// ---------------------------------------------------------------- fixture

// A setup's result from building its window.
std::expected<void, std::string> window_built(const std::expected<Window, std::string>& window) {
  if (!window) return std::unexpected(window.error());
  return {};
}

class PlatformTest : public testing::Test {
 protected:
  void SetUp() override { test::ensure_display(); }

  static AppBuilder builder() {
    AppBuilder builder;
    builder.identifier(identifier);
    return builder;
  }
};

// The channel from an allowed page, every outcome a call can have, and the
// frames inside that page.
TEST_F(PlatformTest, ChannelCallsFromTheAllowedPage) {
  test::LoopbackHttpServer panel;
  test::LoopbackHttpServer other;
  panel.page("/channel.html", test::fill(channel_page, {{"B", other.origin()}}));
  panel.page("/same_frame.html", same_frame_page);
  other.page("/cross_frame.html", cross_frame_page);

  std::optional<App> app;
  std::vector<std::string> handled;
  std::optional<Json> results;
  std::vector<std::thread> repliers;
  bool handler_on_ui_thread = true;
  // "nonexistent" is granted below but taken by no handler.
  const std::vector<std::string> handler_takes = {"echo",    "fail",   "bytes",  "threaded",
                                                  "dropped", "tricky", "report", "smuggle"};

  auto built =
      builder()
          .capability({{"echo", "fail", "nonexistent", "bytes", "threaded", "dropped", "tricky", "report", "smuggle"},
                       "main",
                       {panel.origin()}})
          .command_handler(handler_takes, [&](CommandRequest request) {
            handled.push_back(request.command);
            handler_on_ui_thread = handler_on_ui_thread && request.app.on_ui_thread();
            const auto json = request.body.json();
            if (request.command == "echo") {
              if (json) {
                request.reply.resolve(*json);
              } else {
                request.reply.refuse_raw_body();
              }
            } else if (request.command == "fail") {
              request.reply.reject(Json{{"code", "asked_to_fail"}, {"message", "it failed"}});
            } else if (request.command == "bytes") {
              if (request.body.is_raw_bytes()) {
                const auto bytes = request.body.bytes();
                request.reply.resolve(Json(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
              } else {
                request.reply.reject("expected bytes");
              }
            } else if (request.command == "threaded") {
              repliers.emplace_back([reply = request.reply] { reply.resolve(Json{{"from", "another thread"}}); });
            } else if (request.command == "dropped") {
              // Answered by no one: the reply goes away with the request.
            } else if (request.command == "tricky") {
              request.reply.resolve(Json{{"text", tricky_text}, {tricky_text, 1}});
            } else if (request.command == "report") {
              results = *json;
              request.reply.resolve(nullptr);
              request.app.get_window("main")->destroy();
            } else if (request.command == "smuggle") {
              request.reply.resolve(nullptr);
            }
          })
          .setup([&](App& ready) -> std::expected<void, std::string> {
            return window_built(WindowBuilder(ready, "main", panel.origin() + "/channel.html").build());
          })
          .build();
  ASSERT_TRUE(built) << built.error();
  app = *built;
  EXPECT_EQ(test::run_bounded(*app), 0);
  for (auto& replier : repliers) replier.join();

  ASSERT_TRUE(results);
  const Json& r = *results;
  EXPECT_TRUE(handler_on_ui_thread);
  EXPECT_EQ(r["echo"], (Json{{"ok", true},
                             {"value", {{"text", "hello"}, {"numbers", {1, 2.5, -3}}, {"nested", {{"yes", true}}}}}}));
  EXPECT_EQ(r["fail"], (Json{{"ok", false}, {"reason", {{"code", "asked_to_fail"}, {"message", "it failed"}}}}));
  EXPECT_EQ(r["unknown"], (Json{{"ok", false}, {"reason", "command nonexistent not found"}}));
  EXPECT_EQ(r["not_granted"], (Json{{"ok", false}, {"reason", "command secret not allowed"}}));
  EXPECT_EQ(r["bytes_to_json_only"], (Json{{"ok", false}, {"reason", "command echo expects JSON arguments"}}));
  EXPECT_EQ(r["bytes_view"], (Json{{"ok", true}, {"value", {7, 255}}}));
  EXPECT_EQ(r["bytes_buffer"], (Json{{"ok", true}, {"value", {9, 8}}}));
  EXPECT_EQ(r["transferable"], (Json{{"sent", {Json{{"ok", true}, {"value", {4, 5, 6}}},
                                               Json{{"ok", true}, {"value", {1, 2, 3, 4}}}}},
                                     {"moved", {"3/0", "8/0"}}}));
  EXPECT_EQ(r["threaded"], (Json{{"ok", true}, {"value", {{"from", "another thread"}}}}));
  EXPECT_EQ(r["dropped"], (Json{{"ok", false}, {"reason", "the command ended without a reply"}}));
  EXPECT_EQ(r["tricky"], (Json{{"ok", true}, {"value", {{"text", tricky_text}, {tricky_text, 1}}}}));
  EXPECT_EQ(r["no_arguments"], (Json{{"ok", true}, {"value", Json::object()}}));
  EXPECT_EQ(r["not_json"], (Json{{"ok", false}, {"reason", "command echo expects JSON arguments"}}));
  EXPECT_EQ(r["no_name"]["ok"], false);
  EXPECT_EQ(r["lone_surrogate"], (Json{{"ok", false}, {"reason", "command echo\uFFFD not allowed"}}));
  EXPECT_EQ(r["by_call"], (Json{{"ok", true}, {"value", {{"by", "call"}}}}));
  EXPECT_EQ(r["by_bind"], (Json{{"ok", true}, {"value", {{"by", "bind"}}}}));
  EXPECT_EQ(r["pwned"], "undefined");
  EXPECT_EQ(r["still_there"], true) << "page scripts replaced the channel";

  // Neither frame has its own channel; the cross-origin one cannot reach the
  // top document's. (A same-origin frame can script its parent anyway, so it
  // sees the parent's object; it is the same origin as the page.)
  EXPECT_EQ(r["frames"]["cross"], (Json{{"frame", "cross"},
                                        {"own", "undefined"},
                                        {"webkit", "undefined"},
                                        {"parent", "blocked"},
                                        {"top", "blocked"},
                                        {"call", "blocked"},
                                        {"descriptor", "blocked"}}));
  EXPECT_EQ(r["frames"]["same"]["own"], "undefined");
  EXPECT_EQ(r["frames"]["same"]["parent"], "object");
  // Refused calls and names the handler does not take never reach it, and
  // nothing came from the frame.
  EXPECT_THAT(handled, ElementsAre("echo", "fail", "echo", "bytes", "bytes", "bytes", "bytes", "threaded", "dropped",
                                   "tricky", "echo", "echo", "echo", "report"));
}

// The same page at an origin no capability names, and at the granted origin
// in a window no capability names: both refused before any handler.
TEST_F(PlatformTest, ChannelRefusesOtherOriginsAndOtherWindows) {
  test::LoopbackHttpServer panel;
  test::LoopbackHttpServer other;
  panel.page("/refused.html", test::fill(refused_page, {{"LABEL", "other"}}));
  other.page("/refused.html", test::fill(refused_page, {{"LABEL", "main"}}));
  std::atomic<int> reports = 0;
  std::optional<App> app;
  auto count_report = [&](const std::string&) {
    if (++reports == 2) app->exit(0);  // from the server's thread
  };
  panel.on_report(count_report);
  other.on_report(count_report);

  int handled = 0;
  auto built = builder()
                   .capability({{"echo"}, "main", {panel.origin()}})
                   .command_handler({"echo"}, [&](CommandRequest) { ++handled; })
                   .setup([&](App& ready) -> std::expected<void, std::string> {
                     auto main = WindowBuilder(ready, "main", other.origin() + "/refused.html").build();
                     if (!main) return std::unexpected(main.error());
                     return window_built(WindowBuilder(ready, "other", panel.origin() + "/refused.html").build());
                   })
                   .build();
  ASSERT_TRUE(built) << built.error();
  app = *built;
  EXPECT_EQ(test::run_bounded(*app), 0);

  EXPECT_EQ(handled, 0);
  ASSERT_EQ(other.reports().size(), 1U);
  ASSERT_EQ(panel.reports().size(), 1U);
  EXPECT_EQ(base::parse_json(other.reports()[0]).value(),
            (Json{{"window", "main"}, {"ok", false}, {"reason", "command echo not allowed"}}));
  EXPECT_EQ(base::parse_json(panel.reports()[0]).value(),
            (Json{{"window", "other"}, {"ok", false}, {"reason", "command echo not allowed"}}));
}

// ---------------------------------------------------------------- navigation

// The panel's second page tries three ways to a refused origin, one at a time
// as the test asks: a link, a form posting a field, and a redirect from one
// of its own addresses. Its frame from that origin loads all the same.
constexpr const char* refusing_page = R"html(<!doctype html><title>second</title>
<iframe src="{{B}}/framed.html"></iframe>
<a id="link" href="{{B}}/by-link.html">link</a>
<form id="form" method="post" action="{{B}}/by-form"><input name="pin" value="1234"></form>
<script>
const steps = [
  () => document.getElementById('link').click(),
  () => document.getElementById('form').submit(),
  () => { location.href = '/leave'; },
];
let step = 0;
function next() { steps[step++](); }
</script>)html";

// Where the two origins of a navigation test are served.
struct NavigationSites {
  std::string panel;
  std::string other;
  test::LoopbackHttpServer& panel_server;
  test::LoopbackHttpServer& other_server;
  bool proxied = false;  // both origins are names, served by panel_server as the web view's proxy

  std::string route(const std::string& origin, const std::string& path) const { return proxied ? origin + path : path; }
  std::vector<std::string> requested_at(const std::string& origin) const {
    std::vector<std::string> routes;
    for (const auto& request : (origin == panel ? panel_server : other_server).requests()) {
      if (!proxied || request.path.starts_with(origin + "/")) routes.push_back(request.path);
    }
    return routes;
  }
};

struct NavigationOutcome {
  std::vector<std::string> refused;
  std::vector<std::string> loads;
  std::optional<std::string> address_after_refusals;
};

void run_script(const WebView& webview, std::string script) {
  gtk::with_native(webview, [script = std::move(script)](WebKitWebView* view) {
    if (view != nullptr) webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// The main window starts at the panel's first page, which moves on to the
// refusing page by itself; the handler allows the panel's origin only.
NavigationOutcome run_refusals(const NavigationSites& sites, AppBuilder builder) {
  sites.panel_server.page(sites.route(sites.panel, "/start.html"),
                          "<!doctype html><script>onload = () => { location.href = '/second.html'; };</script>");
  sites.panel_server.page(sites.route(sites.panel, "/second.html"), test::fill(refusing_page, {{"B", sites.other}}));
  sites.panel_server.redirect(sites.route(sites.panel, "/leave"), sites.other + "/elsewhere.html");
  sites.other_server.page(sites.route(sites.other, "/framed.html"), "<!doctype html><p>framed</p>");
  for (const char* path : {"/by-link.html", "/by-form", "/elsewhere.html"}) {
    sites.other_server.page(sites.route(sites.other, path), "<!doctype html><p>should never be asked for</p>");
  }

  NavigationOutcome outcome;
  int steps_run = 0;
  const auto next_step = [&](const WebView& webview) {
    ++steps_run;
    run_script(webview, "next()");
  };
  auto on_load = [&, panel = sites.panel](WebView webview, PageLoadEvent event) {
    outcome.loads.push_back((event.kind == PageLoadEvent::Kind::Started ? "started " : "finished ") + event.url +
                            (event.error ? " (failed)" : ""));
    if (event.kind != PageLoadEvent::Kind::Finished) return;
    if (!event.error && event.url == panel + "/second.html" && steps_run == 0) next_step(webview);
    if (!event.error) return;
    if (steps_run < 3) {
      next_step(webview);
    } else {
      outcome.address_after_refusals = webview.current_url().value_or("gone");
      gtk::with_native(webview, [](WebKitWebView* view) {
        if (view != nullptr) gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
      });
    }
  };
  auto allow_panel = [panel = sites.panel](const base::Url& address) { return address.tuple_origin() == panel; };
  auto note_refusal = [&](const base::Url& address) { outcome.refused.push_back(address.href()); };

  auto built =
      builder
          .setup([&](App& ready) -> std::expected<void, std::string> {
            if (!sites.proxied) {
              return window_built(WindowBuilder(ready, "main", sites.panel + "/start.html")
                                      .on_navigation(allow_panel)
                                      .on_navigation_refused(note_refusal)
                                      .on_page_load(on_load)
                                      .build());
            }
            // The proxy is the web context's: set through the window's view,
            // then the window is sent to the panel.
            auto main = WindowBuilder(ready, "main", "about:blank")
                            .on_navigation(allow_panel)
                            .on_navigation_refused(note_refusal)
                            .on_page_load(on_load)
                            .build();
            if (!main) return std::unexpected(main.error());
            gtk::with_native(main->webview(), [&, main = *main](WebKitWebView* view) {
              const std::string proxy = sites.panel_server.origin();
              auto* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
              webkit_website_data_manager_set_network_proxy_settings(webkit_web_view_get_website_data_manager(view),
                                                                     WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
              webkit_network_proxy_settings_free(settings);
              (void)main.navigate(sites.panel + "/start.html");
            });
            return {};
          })
          .build();
  if (!built) {
    ADD_FAILURE() << built.error();
    return outcome;
  }
  EXPECT_EQ(test::run_bounded(*built), 0);
  return outcome;
}

// A refused top-level navigation is decided before its request: the refused
// origin never hears of it, whether a link, a form's post or a redirect leads
// there. The refused-navigation handler hears of each once; subframes are not
// governed; the page stays.
void expect_refusals_never_requested(const NavigationSites& sites, const NavigationOutcome& outcome) {
  const std::string& a = sites.panel;
  const std::string& b = sites.other;
  EXPECT_THAT(outcome.refused, ElementsAre(b + "/by-link.html", b + "/by-form", b + "/elsewhere.html"));
  EXPECT_THAT(sites.requested_at(b), ElementsAre(sites.route(b, "/framed.html")));
  EXPECT_THAT(sites.requested_at(a), testing::Contains(sites.route(a, "/leave")));
  EXPECT_EQ(outcome.address_after_refusals, a + "/second.html");
  EXPECT_THAT(outcome.loads, testing::IsSupersetOf({"finished " + a + "/second.html",
                                                    "finished " + b + "/by-link.html (failed)",
                                                    "finished " + b + "/by-form (failed)"}));
}

TEST_F(PlatformTest, RefusedNavigationsAreNeverRequested) {
  test::LoopbackHttpServer panel;
  test::LoopbackHttpServer other;
  const NavigationSites sites{panel.origin(), other.origin(), panel, other};
  expect_refusals_never_requested(sites, run_refusals(sites, builder()));
}

// The same for addresses WebKit does not count as potentially trustworthy
// (plain http to a name, as to a panel's host), which it sends without
// marking a top-level document's request as such.
TEST_F(PlatformTest, RefusedNavigationsToNamedHostsAreNeverRequested) {
  test::LoopbackHttpServer proxy;
  const NavigationSites sites{"http://panel.test", "http://elsewhere.test", proxy, proxy, true};
  expect_refusals_never_requested(sites, run_refusals(sites, builder()));
}

// ---------------------------------------------------------------- new windows

// Windows, not popups such as a tooltip.
std::size_t count_toplevel_windows() {
  GList* windows = gtk_window_list_toplevels();
  std::size_t count = 0;
  for (GList* item = windows; item != nullptr; item = item->next) {
    count += gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL;
  }
  g_list_free(windows);
  return count;
}

// Every way to ask for a new window: a script by itself, a script's click on
// a target=_blank link, a frame from another origin by itself and on a
// user's click, and a user's click in the top document on a button and on a
// link. Only the last two reach the handler; no window ever opens.
constexpr const char* opener_page = R"html(<!doctype html>
<style>body { margin: 0; } .spot { position: fixed; left: 0; width: 300px; height: 100px; display: block; border: 0; }</style>
<button id="open" class="spot" style="top: 0" onclick="window.open('{{B}}/by-click.html')">open</button>
<a id="blank" class="spot" style="top: 120px" href="{{B}}/by-link.html" target="_blank">link</a>
<iframe class="spot" style="top: 240px" src="{{B}}/frame.html"></iframe>
<script>
const opened = window.open('{{B}}/by-script.html');
const link = document.createElement('a');
link.href = '{{B}}/by-script-click.html';
link.target = '_blank';
document.body.append(link);
link.click();
window.addEventListener('message', () => {
  window.__CORVANE__.invoke('ready', { returned: opened === null ? 'null' : typeof opened });
});
</script>)html";

constexpr const char* opener_frame_page = R"html(<!doctype html>
<style>body { margin: 0; } button { width: 300px; height: 100px; }</style>
<button onclick="window.open('{{B}}/by-frame-click.html')">frame</button>
<script>
window.open('{{B}}/by-frame-script.html');
parent.postMessage('ready', '*');
</script>)html";

TEST_F(PlatformTest, OnlyAGestureInTheTopDocumentAsksForANewWindow) {
  test::LoopbackHttpServer panel;
  test::LoopbackHttpServer other;
  const std::string title = "Corvane new-window test";
  panel.page("/opener.html", test::fill(opener_page, {{"B", other.origin()}}));
  other.page("/frame.html", test::fill(opener_frame_page, {{"B", other.origin()}}));
  std::vector<std::string> asked;
  std::optional<Json> ready;
  std::optional<std::size_t> toplevels;
  std::thread user;
  auto built =
      builder()
          .capability({{"ready"}, "main", {panel.origin()}})
          .command_handler({"ready"}, [&](CommandRequest request) {
            ready = request.body.json().value();
            request.reply.resolve(nullptr);
            // A user clicks the frame's button, then the page's button and link.
            user = std::thread([title] {
              const std::string window =
                  test::capture_output({"xdotool", "search", "--onlyvisible", "--name", title});
              const std::string id = window.substr(0, window.find('\n'));
              for (const char* y : {"290", "50", "170"}) {
                test::capture_output({"xdotool", "mousemove", "--window", id, "150", y, "click", "1"});
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
              }
            });
          })
          .setup([&](App& ready_app) -> std::expected<void, std::string> {
            return window_built(WindowBuilder(ready_app, "main", panel.origin() + "/opener.html")
                                    .title(title)
                                    .inner_size(400, 400)
                                    .on_new_window([&, ready_app](const base::Url& address) {
                                      asked.push_back(address.href());
                                      if (asked.size() == 2) {
                                        // Counted after WebKit has acted on the answer.
                                        ready_app.run_on_ui([&, ready_app] {
                                          toplevels = count_toplevel_windows();
                                          ready_app.get_window("main")->destroy();
                                        });
                                      }
                                      return NewWindowResponse::Deny;
                                    })
                                    .build());
          })
          .build();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(test::run_bounded(*built), 0);
  if (user.joinable()) user.join();

  EXPECT_THAT(asked, ElementsAre(other.origin() + "/by-click.html", other.origin() + "/by-link.html"));
  EXPECT_EQ(ready, (Json{{"returned", "null"}}));
  EXPECT_EQ(toplevels, 1U);
  EXPECT_THAT(other.requested_paths(), ElementsAre("/frame.html"));
}

// Title, size and minimum size as the window manager sees them.
TEST_F(PlatformTest, WindowDeclaresTitleSizeAndMinimumSize) {
  test::LoopbackHttpServer panel;
  panel.page("/plain.html", "<!doctype html><p>plain</p>");
  const std::string title = "Corvane platform test window";
  std::string hints;
  std::string geometry;
  std::thread inspector;
  auto built =
      builder()
          .setup([&](App& ready) -> std::expected<void, std::string> {
            return window_built(WindowBuilder(ready, "main", panel.origin() + "/plain.html")
                                    .title(title)
                                    .inner_size(1280, 800)
                                    .min_inner_size(960, 600)
                                    .on_page_load([&, ready](WebView, PageLoadEvent event) {
                                      if (event.kind != PageLoadEvent::Kind::Finished) return;
                                      // xprop talks to the X server: off the UI thread.
                                      inspector = std::thread([&, ready] {
                                        hints = test::capture_output({"xprop", "-name", title, "WM_NORMAL_HINTS"});
                                        geometry = test::capture_output({"xwininfo", "-name", title});
                                        ready.get_window("main")->destroy();
                                      });
                                    })
                                    .build());
          })
          .build();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(test::run_bounded(*built), 0);
  if (inspector.joinable()) inspector.join();

  EXPECT_THAT(hints, HasSubstr("program specified minimum size: 960 by 600")) << hints;
  EXPECT_THAT(geometry, HasSubstr("Width: 1280")) << geometry;
  EXPECT_THAT(geometry, HasSubstr("Height: 800")) << geometry;
}

TEST_F(PlatformTest, SetupErrorEndsTheRunWithStatusOne) {
  int exits = 0;
  auto built =
      builder().setup([](App&) -> std::expected<void, std::string> { return std::unexpected("no panel"); }).build();
  ASSERT_TRUE(built) << built.error();
  testing::internal::CaptureStderr();
  const int status = test::run_bounded(*built, [&](App&, RunEvent event) { exits += event == RunEvent::Exit; });
  const std::string error_output = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_THAT(error_output, HasSubstr("Failed to setup app: no panel\n"));
  EXPECT_EQ(exits, 1);
}

// The end of the session (log-out, shut-down: SIGTERM or SIGHUP, sent to the
// process) ends the run as closing its window does: run() returns 0 once the
// Exit event was delivered and the windows are gone; the app says the
// session is ending (so nothing that must not be cut off starts). A second signal while
// the run ends (the install at exit) is absorbed; afterwards the signal's
// default action is back.
TEST_F(PlatformTest, TheSessionsEndEndsTheRunAsClosingTheWindowDoes) {
  test::LoopbackHttpServer panel;
  panel.page("/plain.html", "<!doctype html><p>plain</p>");
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto built = builder()
                     .setup([&](App& ready) -> std::expected<void, std::string> {
                       return window_built(WindowBuilder(ready, "main", panel.origin() + "/plain.html")
                                               .on_page_load([signal](WebView, PageLoadEvent event) {
                                                 if (event.kind == PageLoadEvent::Kind::Finished)
                                                   kill(getpid(), signal);
                                               })
                                               .build());
                     })
                     .build();
    ASSERT_TRUE(built) << built.error();
    int exits = 0;
    std::optional<bool> window_left;
    bool session_ending = false;
    const int status = test::run_bounded(*built, [&](App& ending, RunEvent event) {
      exits += event == RunEvent::Exit;
      window_left = ending.get_window("main").has_value();
      session_ending = ending.session_ending();
      // raise(): delivered before it returns, while the run still holds the signal.
      raise(signal);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(window_left, false);
    EXPECT_TRUE(session_ending);
    struct sigaction action {};
    ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
  }
}

struct Counter {
  std::atomic<int> value = 0;
};
struct Other {};

class RecordingPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "recording"; }
  std::expected<void, std::string> on_setup(App&) override {
    ++setups;
    return {};
  }
  void on_exit(App&) override { ++exits; }
  int setups = 0;
  int exits = 0;
};

// Closing the only visible window ends the run once with status 0, hidden
// windows notwithstanding; state and plugins along the way.
TEST_F(PlatformTest, ClosingTheLastVisibleWindowEndsTheRunOnce) {
  test::LoopbackHttpServer panel;
  panel.page("/plain.html", "<!doctype html><p>plain</p>");
  auto plugin = std::make_shared<RecordingPlugin>();
  auto counter = std::make_shared<Counter>();
  AppBuilder app_builder = builder();
  app_builder.plugin(plugin);
  EXPECT_TRUE(app_builder.manage(counter));
  EXPECT_FALSE(app_builder.manage(std::make_shared<Counter>())) << "a second value of one type";

  std::expected<std::string, std::string> address_while_open = std::unexpected("not asked");
  std::optional<bool> native_view_before_close;
  std::optional<bool> native_view_after_close;
  std::optional<std::string> hidden_url;
  std::optional<Window> main_window;
  auto built =
      app_builder
          .setup([&](App& ready) -> std::expected<void, std::string> {
            auto hidden =
                WindowBuilder(ready, "hidden", panel.origin() + "/plain.html")
                    .visible(false)
                    .on_page_load([&, ready](WebView, PageLoadEvent event) {
                      if (event.kind != PageLoadEvent::Kind::Finished) return;
                      // The handles from another thread; native access is queued in order.
                      std::thread([&, ready] {
                        main_window = ready.get_window("main");
                        address_while_open = main_window->webview().current_url();
                        gtk::with_native(main_window->webview(),
                                         [&](WebKitWebView* view) { native_view_before_close = view != nullptr; });
                        main_window->destroy();
                        gtk::with_native(main_window->webview(),
                                         [&](WebKitWebView* view) { native_view_after_close = view != nullptr; });
                      }).join();
                    })
                    .build();
            if (!hidden) return std::unexpected(hidden.error());
            EXPECT_FALSE(WindowBuilder(ready, "hidden", panel.origin() + "/plain.html").build()) << "a label in use";
            return window_built(WindowBuilder(ready, "main", panel.origin() + "/plain.html").build());
          })
          .build();
  ASSERT_TRUE(built) << built.error();
  App app = *built;
  EXPECT_EQ(app.state<Counter>(), counter);
  EXPECT_EQ(app.state<Other>(), nullptr);
  EXPECT_EQ(app.state<RecordingPlugin>(), plugin);
  std::thread([&] { app.state<Counter>()->value++; }).join();
  EXPECT_EQ(counter->value, 1);

  int exits = 0;
  std::optional<bool> session_ending;
  const int status = test::run_bounded(app, [&](App& ending, RunEvent event) {
    exits += event == RunEvent::Exit;
    hidden_url = ending.get_window("hidden") ? "still there" : "gone";
    session_ending = ending.session_ending();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(session_ending, false);  // the last window closed
  EXPECT_EQ(hidden_url, "gone");
  EXPECT_EQ(plugin->setups, 1);
  EXPECT_EQ(plugin->exits, 1);
  EXPECT_EQ(address_while_open, panel.origin() + "/plain.html");
  EXPECT_EQ(native_view_before_close, true);
  EXPECT_EQ(native_view_after_close, false);
  ASSERT_TRUE(main_window);
  std::thread([&] {
    EXPECT_EQ(main_window->webview().current_url(), std::unexpected(std::string("the web view is gone")));
  }).join();
}

// ---------------------------------------------------------------- failures

// A loopback port nothing listens on: one the system gave out and took back.
std::uint16_t closed_port() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(listener);
  return ntohs(address.sin_port);
}

// The app's own page tries the channel, reports what it got, and moves on
// to the panel's page as its "Try again" would.
constexpr const char* own_page = R"html(<!doctype html><title>own</title><script>
const report = (outcome) => fetch('{{PANEL}}/report?' + encodeURIComponent(JSON.stringify(outcome)), { mode: 'no-cors' });
const channel = window.__CORVANE__;
const tried = channel
  ? channel.invoke('echo', {}).then((value) => ({ ok: true, value }), (reason) => ({ ok: false, reason }))
  : Promise.resolve({ channel: typeof channel });
tried.then(report).then(() => { location.href = '{{PANEL}}/back.html'; });
</script>)html";

TEST_F(PlatformTest, AFailedLoadIsReportedAndTheAppsOwnPageHasNoChannel) {
  test::LoopbackHttpServer panel;
  panel.page("/back.html", "<!doctype html><p>back</p>");
  const std::string unreachable = fmt::format("http://127.0.0.1:{}/start", closed_port());
  std::vector<std::pair<std::string, LoadFailure>> failures;
  std::vector<std::string> asked;
  std::vector<std::string> finished;
  int handled = 0;
  auto built = builder()
                   .capability({{"echo"}, "main", {panel.origin()}})
                   .command_handler({"echo"}, [&](CommandRequest request) {
                     ++handled;
                     (void)request.reply.resolve(Json("answered"));
                   })
                   .setup([&](App& ready) -> std::expected<void, std::string> {
                     return window_built(
                         WindowBuilder(ready, "main", unreachable)
                             .on_navigation([&](const base::Url& address) {
                               asked.push_back(address.href());
                               return true;
                             })
                             .on_load_failed([&, ready](const base::Url& address, LoadFailure why) {
                               failures.emplace_back(address.href(), why);
                               ready.get_window("main")->show_own_page(test::fill(own_page, {{"PANEL", panel.origin()}}));
                             })
                             .on_page_load([&, ready](WebView, PageLoadEvent event) {
                               if (event.kind != PageLoadEvent::Kind::Finished) return;
                               finished.push_back(event.url);
                               if (event.url.ends_with("/back.html")) ready.exit(0);
                             })
                             .build());
                   })
                   .build();
  if (!built) GTEST_FAIL() << built.error();
  EXPECT_EQ(test::run_bounded(*built), 0);

  EXPECT_THAT(failures, ElementsAre(std::pair{unreachable, LoadFailure::Refused}));
  EXPECT_EQ(handled, 0);
  ASSERT_EQ(panel.reports().size(), 1U);
  const Json outcome = base::parse_json(panel.reports()[0]).value();
  EXPECT_THAT(outcome, testing::AnyOf(Json{{"channel", "undefined"}},
                                      Json{{"ok", false}, {"reason", "command echo not allowed"}}));
  EXPECT_THAT(finished, testing::Contains(std::string(own_page_address)));
  EXPECT_THAT(asked, testing::Contains(panel.origin() + "/back.html")) << "where the page goes is asked";
  EXPECT_THAT(asked, testing::Not(testing::Contains(std::string(own_page_address))));
}

// A TLS peer on loopback whose certificate nothing trusts (openssl s_server,
// answering every request with its status page).
class UntrustedTlsPeer {
 public:
  UntrustedTlsPeer()
      : port_(closed_port()),
        folder_(std::filesystem::temp_directory_path() / fmt::format("corvane-tls-{}", getpid())) {
    const std::string folder = folder_.string();
    std::filesystem::create_directories(folder);
    (void)test::capture_output({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                folder + "/key.pem", "-out", folder + "/cert.pem"});
    pid_ = fork();
    if (pid_ == 0) {
      const std::string accept = fmt::format("127.0.0.1:{}", port_);
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
             (folder + "/cert.pem").c_str(), "-key", (folder + "/key.pem").c_str(), nullptr);
      _exit(127);
    }
    // Ready once it accepts.
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int probe = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port_);
      const bool accepted = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(probe);
      if (accepted) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "openssl s_server did not start";
  }
  ~UntrustedTlsPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  UntrustedTlsPeer(const UntrustedTlsPeer&) = delete;
  UntrustedTlsPeer& operator=(const UntrustedTlsPeer&) = delete;
  std::string origin() const { return fmt::format("https://127.0.0.1:{}", port_); }

 private:
  std::uint16_t port_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

// Each way a load fails is reported as what it is; a certificate WebKit does
// not accept is never let through.
TEST_F(PlatformTest, AFailedLoadSaysWhy) {
  const UntrustedTlsPeer untrusted;
  const struct {
    std::string address;
    LoadFailure expected;
  } rows[] = {
      {fmt::format("http://127.0.0.1:{}/", closed_port()), LoadFailure::Refused},
      {untrusted.origin() + "/", LoadFailure::NotPrivate},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    std::vector<std::pair<std::string, LoadFailure>> failures;
    std::vector<std::string> finished;
    auto built = builder()
                     .setup([&](App& ready) -> std::expected<void, std::string> {
                       return window_built(WindowBuilder(ready, "main", row.address)
                                               .on_load_failed([&, ready](const base::Url& address, LoadFailure why) {
                                                 failures.emplace_back(address.href(), why);
                                                 ready.exit(0);
                                               })
                                               .on_page_load([&](WebView, PageLoadEvent event) {
                                                 if (event.kind == PageLoadEvent::Kind::Finished)
                                                   finished.push_back(event.url);
                                               })
                                               .build());
                     })
                     .build();
    if (!built) GTEST_FAIL() << built.error();
    EXPECT_EQ(test::run_bounded(*built), 0);
    EXPECT_THAT(failures, ElementsAre(std::pair{row.address, row.expected}));
    EXPECT_THAT(finished, ElementsAre(row.address)) << "the load's end came first";
  }
}

// A web process killed from outside is reported as a crash; one that hangs
// is ended after its time and reported as such. WebKit finds a process
// unresponsive when it does not answer what the view sends it (input, a
// navigation) within a few seconds; the test's navigation stands in for a
// cashier's click.
TEST_F(PlatformTest, AnEndedOrHungPageProcessIsReported) {
  test::LoopbackHttpServer panel;
  panel.page("/plain.html", "<!doctype html><p>plain</p>");
  std::vector<PageProcessEnd> ends;
  int loads = 0;
  int killed = 0;
  auto built =
      builder()
          .setup([&](App& ready) -> std::expected<void, std::string> {
            return window_built(
                WindowBuilder(ready, "main", panel.origin() + "/plain.html")
                    .on_page_process_ended([&, ready](PageProcessEnd why) {
                      ends.push_back(why);
                      if (ends.size() == 1) (void)ready.get_window("main")->navigate(panel.origin() + "/plain.html");
                      if (ends.size() == 2) ready.exit(0);
                    })
                    .on_page_load([&, ready](WebView view, PageLoadEvent event) {
                      if (event.kind != PageLoadEvent::Kind::Finished || event.error) return;
                      if (++loads == 1) killed = test::signal_web_processes(SIGKILL);
                      // Hangs, and the next navigation waits for an answer that never comes.
                      if (loads == 2) {
                        run_script(view, "while (true) {}");
                        (void)ready.get_window("main")->navigate(panel.origin() + "/plain.html?after-the-hang");
                      }
                    })
                    .build());
          })
          .build();
  if (!built) GTEST_FAIL() << built.error();
  EXPECT_EQ(test::run_bounded(*built, {}, 120), 0);
  EXPECT_EQ(killed, 1);
  EXPECT_THAT(ends, ElementsAre(PageProcessEnd::Crashed, PageProcessEnd::Unresponsive));
}

// A document is what the view shows between two top-level loads: a route
// change by history.pushState keeps it, a reload ends it, and so does the
// window's end. Each call carries its document's number, and the app hears
// of a document's end before any call of the next one.
TEST_F(PlatformTest, CallsNameTheirDocumentAndTheAppHearsItEnd) {
  test::LoopbackHttpServer panel;
  panel.page("/doc.html", R"html(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const visit = Number(sessionStorage.visit || 0);
  sessionStorage.visit = visit + 1;
  if (visit > 0) { await window.__CORVANE__.invoke('mark', {step: 'reloaded'}); return; }
  await window.__CORVANE__.invoke('mark', {step: 'first'});
  history.pushState({}, '', '/doc.html?routed');
  await window.__CORVANE__.invoke('mark', {step: 'routed'});
  location.reload();
})();
</script>)html");
  std::vector<std::pair<std::string, DocumentId>> calls;
  std::vector<DocumentId> ended;
  auto built =
      builder()
          .capability({{"mark"}, "main", {panel.origin()}})
          .command_handler({"mark"},
                           [&](CommandRequest request) {
                             const auto body = request.body.json();
                             const std::string step = body ? body->value("step", "") : "";
                             calls.emplace_back(step + (ended.empty() ? "" : " after an end"), request.document);
                             request.reply.resolve(nullptr);
                             if (step == "reloaded") request.app.get_window("main")->destroy();
                           })
          .on_document_ended([&](App&, DocumentId document) { ended.push_back(document); })
          .setup([&](App& ready) -> std::expected<void, std::string> {
            return window_built(WindowBuilder(ready, "main", panel.origin() + "/doc.html").build());
          })
          .build();
  if (!built) GTEST_FAIL() << built.error();
  EXPECT_EQ(test::run_bounded(*built), 0);
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].first, "first");
  EXPECT_EQ(calls[1].first, "routed");
  EXPECT_EQ(calls[2].first, "reloaded after an end");
  EXPECT_NE(calls[0].second, 0U);
  EXPECT_EQ(calls[1].second, calls[0].second);
  EXPECT_NE(calls[2].second, calls[0].second);
  EXPECT_THAT(ended, ElementsAre(calls[0].second, calls[2].second));
}

// The system's word that the network is back reaches the handler on the UI
// thread while the watch lives. (Nothing here can take the machine's network
// away: the monitor's own signal stands in.)
TEST_F(PlatformTest, TheNetworksReturnIsHeardWhileTheWatchLives) {
  int heard = 0;
  std::optional<std::string> off_ui_thread;
  auto built = builder()
                   .run_until_exit()
                   .setup([&](App& ready) -> std::expected<void, std::string> {
                     std::thread([&, ready] {
                       auto refused = watch_network(ready, [] {});
                       off_ui_thread = refused ? "made" : refused.error();
                     }).join();
                     GNetworkMonitor* monitor = g_network_monitor_get_default();
                     {
                       auto watch = watch_network(ready, [&] { ++heard; });
                       if (!watch) return std::unexpected(watch.error());
                       g_signal_emit_by_name(monitor, "network-changed", TRUE);
                       g_signal_emit_by_name(monitor, "network-changed", FALSE);  // gone: nothing to try
                       g_signal_emit_by_name(monitor, "network-changed", TRUE);
                     }
                     g_signal_emit_by_name(monitor, "network-changed", TRUE);
                     ready.exit(0);
                     return {};
                   })
                   .build();
  if (!built) GTEST_FAIL() << built.error();
  EXPECT_EQ(test::run_bounded(*built), 0);
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(off_ui_thread, "the network is watched from the UI thread");
}

// The error names the display GTK looked for: Wayland's first when
// WAYLAND_DISPLAY is set (unless GDK_BACKEND says otherwise), then X11's.
TEST(PlatformWithoutDisplay, BuildFailsNamingTheMissingDisplay) {
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "GTK is initialised already; run this test alone";
  struct Row {
    const char* backend;
    const char* wayland_display;
    const char* x11_display;
    std::string error;
  };
  // Neither display exists: the Wayland socket would be in this process's
  // own XDG_RUNTIME_DIR, and no X server has that number.
  const Row rows[] = {
      {nullptr, nullptr, nullptr, "cannot open an X11 display (DISPLAY is not set)"},
      {nullptr, nullptr, ":4321", "cannot open X11 display :4321"},
      {nullptr, "corvane-none", nullptr,
       "cannot open Wayland display corvane-none or an X11 display (DISPLAY is not set)"},
      {nullptr, "corvane-none", ":4321", "cannot open Wayland display corvane-none or X11 display :4321"},
      {"wayland", nullptr, ":4321", "cannot open a Wayland display (WAYLAND_DISPLAY is not set)"},
      {"x11", "corvane-none", nullptr, "cannot open an X11 display (DISPLAY is not set)"},
  };
  const auto set = [](const char* variable, const char* value) {
    if (value != nullptr) {
      setenv(variable, value, 1);
    } else {
      unsetenv(variable);
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    set("GDK_BACKEND", row.backend);
    set("WAYLAND_DISPLAY", row.wayland_display);
    set("DISPLAY", row.x11_display);
    auto built = AppBuilder().identifier(identifier).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), row.error);
  }
}

TEST(PlatformWithoutDisplay, BuilderRefusesFaultyConfiguration) {
  EXPECT_THAT(AppBuilder().build().error(), HasSubstr("identifier"));
  EXPECT_THAT(AppBuilder().identifier("../escape").build().error(), HasSubstr("identifier"));
  EXPECT_THAT(
      AppBuilder().identifier(identifier).capability({{"echo"}, "main", {"https://panel.corvane.io/"}}).build().error(),
      HasSubstr("must be written as `https://panel.corvane.io`"));
}

TEST(PlatformPaths, FollowTheXdgFolders) {
  EXPECT_EQ(config_dir("io.corvane.desktop"),
            std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "io.corvane.desktop");
  EXPECT_EQ(cache_dir("io.corvane.desktop"),
            std::filesystem::path(std::getenv("XDG_CACHE_HOME")) / "io.corvane.desktop");
  EXPECT_FALSE(config_dir(""));
  EXPECT_FALSE(cache_dir("a/b"));
}

TEST(PlatformWebPolicy, IsolatedDocumentsKeepToThemselves) {
  const std::string document = "file:///home/till/.cache/print/job-7-1.html";
  struct Row {
    std::string address;
    bool navigate;
    bool request;
  };
  const Row rows[] = {
      {document, true, true},
      {document + "#total", true, true},
      {"file:///home/till/.cache/print/job-7-2.html", false, false},
      {"FILE:///etc/passwd", false, false},
      {"file:///home/till/.cache/print/job-7-1.html?x", false, false},
      {"https://panel.corvane.io/logo.png", false, true},
      {"data:image/png;base64,iVBORw0KGgo=", false, true},
      {"blob:null/1b2c", false, true},
      {"about:blank", false, true},
      {"filesystem:file:///x", false, true},
      // A login in the address: never requested, whoever serves it.
      {"http://u:pw@127.0.0.1:8080/a.png", false, false},
      {"https://u:pw@cdn.test/logo.png", false, false},
      {"https://till@cdn.test/logo.png", false, false},
      {"https://till:@cdn.test/logo.png", false, false},
      {"https://:pw@cdn.test/logo.png", false, false},
      {"https://%74ill:p%40ss@cdn.test/logo.png", false, false},
      {"HTTPS://u:pw@cdn.test", false, false},
      {"ws://u:pw@127.0.0.1:8080/socket", false, false},
      {"file://u:pw@server/share/job-7-1.html", false, false},
      // An '@' past the authority is no login.
      {"https://cdn.test/logo@2x.png", false, true},
      {"https://cdn.test/logo.png?by=till@shop", false, true},
      {"https://cdn.test/logo.png#till@shop", false, true},
      {"mailto:till@shop.test", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(web_policy::isolated_may_navigate(document, row.address), row.navigate);
    EXPECT_EQ(web_policy::isolated_may_request(document, row.address), row.request);
  }
  using web_policy::ScriptDialog;
  EXPECT_TRUE(web_policy::isolated_dialog_accepted(ScriptDialog::alert));
  EXPECT_TRUE(web_policy::isolated_dialog_accepted(ScriptDialog::before_unload));
  EXPECT_FALSE(web_policy::isolated_dialog_accepted(ScriptDialog::confirm));
  EXPECT_FALSE(web_policy::isolated_dialog_accepted(ScriptDialog::prompt));
  EXPECT_TRUE(web_policy::new_window_reaches_handler(true, true));
  EXPECT_FALSE(web_policy::new_window_reaches_handler(true, false));
  EXPECT_FALSE(web_policy::new_window_reaches_handler(false, true));
}

TEST(PlatformCapability, MatchesExactOriginsWindowsAndCommands) {
  const Capability capability{{"print"}, "main", {"https://panel.corvane.io"}};
  auto at = [](const char* address) { return base::Url::parse(address).value(); };
  EXPECT_TRUE(capability_admits(capability, "print", "main", at("https://panel.corvane.io/orders?x#y")));
  EXPECT_TRUE(capability_admits(capability, "print", "main", at("https://PANEL.corvane.io:443/")));
  EXPECT_FALSE(capability_admits(capability, "print", "main", at("https://panel.corvane.io:8443/")));
  EXPECT_FALSE(capability_admits(capability, "print", "main", at("http://panel.corvane.io/")));
  EXPECT_FALSE(capability_admits(capability, "print", "main", at("https://evil.panel.corvane.io/")));
  EXPECT_FALSE(capability_admits(capability, "print", "print", at("https://panel.corvane.io/")));
  EXPECT_FALSE(capability_admits(capability, "serial", "main", at("https://panel.corvane.io/")));
  EXPECT_FALSE(capability_admits(Capability{{"print"}, "main", {"null"}}, "print", "main", at("data:text/html,x")));
}

// The opener hands the address to the desktop's handler for the scheme: here
// a test handler registered for x-corvane-test: that writes what it got.
TEST(PlatformOpener, StartsTheDefaultApplicationForTheScheme) {
  const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
  const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  const auto received = data / "opened.txt";
  const auto handler = data / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << received.string() << ".part' && mv '"
                         << received.string() << ".part' '" << received.string() << "'\n";
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(data / "applications");
  std::ofstream(data / "applications" / "corvane-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Corvane test opener\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/x-corvane-test;\nNoDisplay=true\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/x-corvane-test=corvane-test-opener.desktop\n";

  auto opened = open_url("x-corvane-test://order/42?a=b c");
  ASSERT_TRUE(opened) << opened.error();
  // The handler runs on its own; wait for its file, bounded.
  for (int attempt = 0; attempt < 600 && !std::filesystem::exists(received); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  gchar* contents = nullptr;
  ASSERT_TRUE(g_file_get_contents(received.c_str(), &contents, nullptr, nullptr)) << "the handler never ran";
  const std::string got = contents;
  g_free(contents);
  EXPECT_EQ(got, "x-corvane-test://order/42?a=b%20c");

  auto unknown = open_url("x-corvane-nothing:here");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error(), HasSubstr("no application opens x-corvane-nothing: addresses"));
}

}  // namespace
}  // namespace corvane::platform

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  corvane::platform::test::prepare_environment();
  const int result = RUN_ALL_TESTS();
  corvane::platform::test::remove_environment();
  return result;
}
