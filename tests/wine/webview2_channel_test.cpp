// The command channel on WebView2, against fakes of the web view: who may
// call, what the page gets back, and when it gets nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "platform/app.h"
#include "webview2_fakes.h"

namespace corvane::webview2_test {
namespace {

using platform::CommandRequest;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

std::wstring wide(std::string_view text) { return platform::webview2::to_utf16(text); }

// A call as the page's script posts it: a line saying who and what, then the body.
std::wstring call_message(const base::Json& header, std::string_view body) {
  return wide(base::to_json_text(header) + "\n" + std::string(body));
}

// The token the page's document names itself by, unless a test gives another.
constexpr std::string_view page_token = "5f3a9c0e1b7d42a8c6e0f91d2b4a7c35";
// Each document draws its own: the one after a reload or a navigation.
constexpr std::string_view reloaded_token = "0c1d2e3f405162738495a6b7c8d9eaf0";

base::Json header(std::uint64_t id, std::string_view command, std::string_view kind,
                  std::string_view document = page_token) {
  return {{"corvane", "invoke"}, {"id", id}, {"document", document}, {"command", command}, {"kind", kind}};
}

std::wstring invoke_message(std::uint64_t id, std::string_view command, std::string_view json_arguments = "{}",
                            std::string_view document = page_token) {
  return call_message(header(id, command, "json", document), json_arguments);
}

base::Json reply(std::uint64_t id, bool resolved, base::Json value, std::string_view document = page_token) {
  return {{"corvane", "reply"},   {"id", id}, {"document", document}, {"resolved", resolved},
          {"value", std::move(value)}};
}

std::vector<base::Json> posted(const ComPtr<FakeWebView>& view) {
  std::vector<base::Json> messages;
  for (const auto& text : view->posted_messages) {
    auto parsed = base::parse_json(platform::webview2::to_utf8(text.c_str()));
    messages.push_back(parsed ? *parsed : base::Json("not JSON"));
  }
  return messages;
}

class ChannelOnFakes : public testing::Test {
 protected:
  ChannelOnFakes() {
    stub_calls().clear();
    // print_html is granted, but the handler does not take it.
    app.shared->command_names = {"bridge_info", "print_raw", "pos_pay"};
    app.shared->command_handler = [this](CommandRequest request) { requests.push_back(request); };
  }

  // The page at `document` in the window `label` posts `message`.
  ComPtr<FakeWebView> view_at(const std::string& label, std::wstring document) {
    auto view = make_com<FakeWebView>();
    view->source = std::move(document);
    app.window(label, view);
    return view;
  }

  static void send(const ComPtr<FakeWebView>& view, std::wstring sender, std::wstring message, bool is_string = true) {
    auto args = make_com<FakeWebMessage>(std::move(sender), std::move(message), is_string);
    ASSERT_TRUE(view->web_message_received);
    EXPECT_EQ(view->web_message_received->Invoke(view.Get(), args.Get()), S_OK);
  }

  FakeApp app;
  std::vector<CommandRequest> requests;
};

TEST_F(ChannelOnFakes, GivesTopLevelDocumentsTheChannelAndListensToNoFrame) {
  auto view = view_at("main", L"https://panel.test/");
  ASSERT_EQ(view->document_scripts.size(), 1u);
  const std::wstring& script = view->document_scripts.front();
  EXPECT_NE(script.find(L"window !== window.top"), std::wstring::npos);
  EXPECT_NE(script.find(L"__CORVANE__"), std::wstring::npos);
  EXPECT_NE(
      script.find(
          L"webview.postMessage(JSON.stringify({ corvane: 'invoke', id, document: documentToken, command, kind }) + "
          L"'\\n' + body)"),
      std::wstring::npos);
  EXPECT_TRUE(view->web_message_received);
  EXPECT_THAT(stub_calls(), Not(Contains("add_FrameCreated")));
  // Settings: the page reaches the host through the channel only.
  EXPECT_EQ(view->settings->values.at("AreHostObjectsAllowed"), FALSE);
  EXPECT_EQ(view->settings->values.at("IsWebMessageEnabled"), TRUE);
}

TEST_F(ChannelOnFakes, DispatchesACallFromThePanelsTopDocumentAndAnswersIt) {
  auto view = view_at("main", L"https://panel.test/orders#today");
  send(view, L"https://panel.test/orders#today", invoke_message(7, "print_raw", R"({"target":{"kind":"network"}})"));

  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, "print_raw");
  EXPECT_EQ(requests[0].window_label, "main");
  ASSERT_FALSE(requests[0].body.is_raw_bytes());
  EXPECT_EQ(requests[0].body.json(), base::Json::parse(R"({"target":{"kind":"network"}})"));
  EXPECT_EQ(requests[0].webview.current_url(), "https://panel.test/orders#today");
  EXPECT_THAT(view->posted_messages, IsEmpty());  // the handler answers later, from any thread

  EXPECT_TRUE(requests[0].reply.resolve(base::Json{{"ok", true}}));
  EXPECT_FALSE(requests[0].reply.reject("twice"));
  EXPECT_THAT(view->posted_messages, IsEmpty());  // queued, never inside the call
  pump_ui();
  EXPECT_THAT(posted(view), ElementsAre(reply(7, true, {{"ok", true}})));
}

TEST_F(ChannelOnFakes, AnswersFromAnotherThreadAndAfterAFragmentChange) {
  auto view = view_at("main", L"https://staging.panel.test/");
  send(view, L"https://staging.panel.test/", invoke_message(1, "bridge_info"));
  ASSERT_EQ(requests.size(), 1u);
  view->source = L"https://staging.panel.test/#section";  // the same document
  std::thread([reply = requests[0].reply] { reply.reject(base::Json{{"code", "failed"}}); }).join();
  pump_ui();
  EXPECT_THAT(posted(view), ElementsAre(reply(1, false, {{"code", "failed"}})));
}

struct Refusal {
  const char* name;
  const char* window;
  const char* document;
};

class ChannelRefusal : public ChannelOnFakes, public testing::WithParamInterface<Refusal> {};

TEST_P(ChannelRefusal, RefusesBeforeAnyHandlerSeesTheCall) {
  const Refusal& refusal = GetParam();
  auto view = view_at(refusal.window, wide(refusal.document));
  send(view, wide(refusal.document), invoke_message(3, "bridge_info"));
  EXPECT_THAT(requests, IsEmpty());
  pump_ui();
  EXPECT_THAT(posted(view), ElementsAre(reply(3, false, "command bridge_info not allowed")));
}

INSTANTIATE_TEST_SUITE_P(
    WhoMayCall, ChannelRefusal,
    testing::Values(Refusal{"another_origin", "main", "https://accounts.test/login"},
                    Refusal{"panel_host_over_http", "main", "http://panel.test/"},
                    Refusal{"panel_host_on_another_port", "main", "https://panel.test:8443/"},
                    Refusal{"opaque_origin", "main", "about:blank"},
                    Refusal{"another_window", "settings", "https://panel.test/"},
                    Refusal{"the_print_window", "print-1", "file:///C:/users/till/cache/print/job-4-1.html"},
                    Refusal{"print_window_at_a_panel_page", "print-1", "https://panel.test/"}),
    [](const testing::TestParamInfo<Refusal>& case_info) { return std::string(case_info.param.name); });

TEST_F(ChannelOnFakes, ADocumentOfAnotherOriginThanTheOneShownGetsNothing) {
  // The view already shows another site when an old document's message arrives.
  auto view = view_at("main", L"https://accounts.test/login");
  send(view, L"https://panel.test/previous", invoke_message(4, "bridge_info"));
  pump_ui();
  EXPECT_THAT(requests, IsEmpty());
  EXPECT_THAT(view->posted_messages, IsEmpty());
}

// A panel that routes with history.pushState changes its address with no new
// document: ContentLoading "does not trigger if a same page navigation occurs
// (such as through fragment navigations or history.pushState navigations)"
// (ICoreWebView2::add_ContentLoading, WebView2 reference). The reference does
// not say whether a message's Source is the address before or after a route
// change that raced it, so both orders are tried.
TEST_F(ChannelOnFakes, AHistoryRoutedPanelGetsItsRepliesAcrossRouteChanges) {
  auto view = view_at("main", L"https://panel.test/orders");
  send(view, L"https://panel.test/orders", invoke_message(1, "print_raw"));
  view->source = L"https://panel.test/orders/17";  // pushState after the call
  send(view, L"https://panel.test/orders/17", invoke_message(2, "print_raw"));
  // The message names the new route while the view still reports the old, and the other way round.
  send(view, L"https://panel.test/receipts", invoke_message(3, "print_raw"));
  view->source = L"https://panel.test/receipts";
  send(view, L"https://panel.test/orders/17", invoke_message(4, "print_raw"));
  ASSERT_EQ(requests.size(), 4u);
  for (auto& request : requests) request.reply.resolve(nullptr);
  pump_ui();
  EXPECT_THAT(posted(view), ElementsAre(reply(1, true, nullptr), reply(2, true, nullptr), reply(3, true, nullptr),
                                        reply(4, true, nullptr)));
}

// Ids start at 1 in every document: the token tells whose reply it is, so a
// call of the previous document that arrives after the next one began is no
// answer to the next one's call of the same id.
TEST_F(ChannelOnFakes, EachReplyNamesTheDocumentThatAsked) {
  auto view = view_at("main", L"https://panel.test/");
  auto loading = make_com<FakeContentLoading>();
  view->content_loading->Invoke(view.Get(), loading.Get());
  send(view, L"https://panel.test/", invoke_message(1, "print_raw", "{}", "aaaa"));  // late, from the previous one
  send(view, L"https://panel.test/", invoke_message(1, "print_raw", "{}", "bbbb"));
  ASSERT_EQ(requests.size(), 2u);
  requests[0].reply.resolve("old");
  requests[1].reply.resolve("new");
  pump_ui();
  EXPECT_THAT(posted(view), ElementsAre(reply(1, true, "old", "aaaa"), reply(1, true, "new", "bbbb")));
  const auto& script = view->document_scripts.front();
  EXPECT_NE(script.find(L"reply.document !== documentToken"), std::wstring::npos);
}

TEST_F(ChannelOnFakes, APageThatNavigatedAwayGetsNoReply) {
  auto view = view_at("main", L"https://panel.test/");
  send(view, L"https://panel.test/", invoke_message(5, "print_raw"));
  send(view, L"https://panel.test/", invoke_message(6, "print_raw"));
  ASSERT_EQ(requests.size(), 2u);

  // A new document of the same address (a reload) replaces the one that asked.
  auto loading = make_com<FakeContentLoading>();
  view->content_loading->Invoke(view.Get(), loading.Get());
  requests[0].reply.resolve(nullptr);
  pump_ui();
  EXPECT_THAT(view->posted_messages, IsEmpty());

  // And one at another address (the reloaded document names itself anew).
  send(view, L"https://panel.test/", invoke_message(7, "print_raw", "{}", reloaded_token));
  view->source = L"https://accounts.test/";
  requests[2].reply.resolve(nullptr);
  pump_ui();
  EXPECT_THAT(view->posted_messages, IsEmpty());
}

// --- documents: what a call is counted to, and when a document ends -------

// A document's greeting, with the time origin its script reads
// (performance.timeOrigin: later for each document the view shows).
std::wstring greeting(std::string_view document, double began = 1'800'000'000'000.0) {
  return call_message({{"corvane", "hello"}, {"document", document}, {"began", began}}, "");
}
constexpr double old_began = 1'800'000'000'000.0;
constexpr double reloaded_began = 1'800'000'000'750.0;

class DocumentsOnFakes : public ChannelOnFakes {
 protected:
  DocumentsOnFakes() {
    app.shared->on_document_ended = [this](platform::App&, platform::DocumentId ended_document) {
      ended.push_back(ended_document);
    };
  }
  void content_loading(const ComPtr<FakeWebView>& view) {
    auto loading = make_com<FakeContentLoading>();
    ASSERT_EQ(view->content_loading->Invoke(view.Get(), loading.Get()), S_OK);
  }
  // A window whose first document has begun loading, as every page's does
  // before its scripts run.
  ComPtr<FakeWebView> loaded_at(const std::string& label, std::wstring document) {
    auto view = view_at(label, std::move(document));
    content_loading(view);
    ended.clear();
    return view;
  }
  std::vector<platform::DocumentId> ended;
};

// ContentLoading "is raised before any content is loaded, including scripts
// added with AddScriptToExecuteOnDocumentCreatedAsync(String)", and "is not
// raised if a same page navigation occurs (such as through fragment
// navigations or history.pushState navigations)" (CoreWebView2.ContentLoading
// Event, learn.microsoft.com/dotnet/api/microsoft.web.webview2.core.
// corewebview2.contentloading): the fake raises it for a reload or a
// navigation and only changes the address for a route change.
TEST_F(DocumentsOnFakes, AReloadOrANavigationEndsTheDocumentAndARouteChangeDoesNot) {
  auto view = loaded_at("main", L"https://panel.test/orders");
  send(view, L"https://panel.test/orders", greeting(page_token));
  send(view, L"https://panel.test/orders", invoke_message(1, "print_raw"));
  view->source = L"https://panel.test/orders/17";  // history.pushState
  send(view, L"https://panel.test/orders/17", invoke_message(2, "print_raw"));
  ASSERT_EQ(requests.size(), 2u);
  const platform::DocumentId first = requests[0].document;
  EXPECT_NE(first, 0u);
  EXPECT_EQ(requests[1].document, first);
  EXPECT_THAT(ended, IsEmpty());

  content_loading(view);  // a reload
  EXPECT_THAT(ended, ElementsAre(first));
  send(view, L"https://panel.test/orders/17", greeting(reloaded_token, reloaded_began));
  send(view, L"https://panel.test/orders/17", invoke_message(1, "print_raw", "{}", reloaded_token));
  ASSERT_EQ(requests.size(), 3u);
  const platform::DocumentId second = requests[2].document;
  EXPECT_NE(second, first);
  EXPECT_NE(second, 0u);

  view->source = L"https://panel.test/receipts";  // a navigation to another page
  content_loading(view);
  EXPECT_THAT(ended, ElementsAre(first, second));
}

// One page's messages keep their order ("If the same page calls postMessage
// multiple times, the corresponding WebMessageReceived events are guaranteed
// to be fired in the same order"), but not against the navigation ("not
// guaranteed to be sequenced with events caused by DOM APIs";
// CoreWebView2.WebMessageReceived Event, learn.microsoft.com/dotnet/api/
// microsoft.web.webview2.core.corewebview2.webmessagereceived): so the old
// document's call may come after the new one began, before or after the new
// one's first message. Either way it is not the new document's.
TEST_F(DocumentsOnFakes, AnOldDocumentsCallAfterTheNextOneBeganIsNotCountedToIt) {
  for (const bool new_document_spoke_first : {false, true}) {
    SCOPED_TRACE(new_document_spoke_first ? "the new document spoke first" : "the old call came first");
    requests.clear();
    ended.clear();
    auto view = loaded_at("main", L"https://panel.test/");
    send(view, L"https://panel.test/", greeting(page_token));
    send(view, L"https://panel.test/", invoke_message(1, "print_raw"));
    ASSERT_EQ(requests.size(), 1u);
    const platform::DocumentId old_document = requests[0].document;
    content_loading(view);
    if (new_document_spoke_first) send(view, L"https://panel.test/", greeting(reloaded_token, reloaded_began));
    send(view, L"https://panel.test/", invoke_message(2, "print_raw"));  // late, from the old document
    send(view, L"https://panel.test/", greeting(reloaded_token, reloaded_began));
    send(view, L"https://panel.test/", invoke_message(1, "print_raw", "{}", reloaded_token));
    // The late call is not run: its page is gone, and nothing is answered to it.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].document, old_document);
    EXPECT_THAT(ended, ElementsAre(old_document));
    requests[1].reply.resolve("new");
    pump_ui();
    EXPECT_THAT(posted(view), ElementsAre(reply(1, true, "new", reloaded_token)));
  }
}

// The reference leaves it open whether the old document's very first message
// (its greeting) can come after the next document began, and whether before
// or after the next one's greeting: the greetings' time origins say which
// document is the later. Either way the old one's calls end with it, and the
// new document's are its own.
TEST_F(DocumentsOnFakes, AnOldDocumentHeardOnlyAfterTheNextBeganIsNeverTakenForIt) {
  {
    SCOPED_TRACE("the old greeting came first");
    auto view = loaded_at("main", L"https://panel.test/");
    send(view, L"https://panel.test/", greeting(page_token, old_began));  // late: the old document's
    send(view, L"https://panel.test/", invoke_message(1, "print_raw"));
    ASSERT_EQ(requests.size(), 1u);
    const platform::DocumentId counted_to = requests[0].document;
    EXPECT_THAT(ended, IsEmpty());
    // The new document speaks: what the old one's call was counted to ends.
    send(view, L"https://panel.test/", greeting(reloaded_token, reloaded_began));
    EXPECT_THAT(ended, ElementsAre(counted_to));
    send(view, L"https://panel.test/", invoke_message(1, "print_raw", "{}", reloaded_token));
    send(view, L"https://panel.test/", invoke_message(2, "print_raw"));  // the old one again: gone
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].document, counted_to);
    EXPECT_THAT(ended, ElementsAre(counted_to));
  }
  requests.clear();
  {
    SCOPED_TRACE("the new document greeted first");
    auto view = loaded_at("main", L"https://panel.test/");
    send(view, L"https://panel.test/", greeting(reloaded_token, reloaded_began));
    send(view, L"https://panel.test/", greeting(page_token, old_began));  // late: the old document's
    send(view, L"https://panel.test/", invoke_message(1, "print_raw"));  // known to be the old one's: not run
    send(view, L"https://panel.test/", invoke_message(1, "print_raw", "{}", reloaded_token));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(ended, IsEmpty());  // the new document's number lives on
    requests[0].reply.resolve("new");
    pump_ui();
    EXPECT_THAT(posted(view), ElementsAre(reply(1, true, "new", reloaded_token)));
  }
}

// ProcessFailed's kinds, as the reference describes them (see
// page_process.cpp): a renderer that exited leaves "an error page" in a new
// render process, a browser that exited a closed web view; a subframe's
// renderer "does not affect the top-level document", and the GPU process's
// exit "is auto-recoverable". The document ends at the event for the first
// two, not when a page is shown again.
TEST_F(DocumentsOnFakes, AnEndedPageProcessEndsTheDocumentAtOnce) {
  struct Case {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    bool ends_the_document;
  };
  for (const Case& event : {Case{COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, false},
                            Case{COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, false},
                            Case{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, true},
                            Case{COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, true}}) {
    SCOPED_TRACE(static_cast<int>(event.kind));
    requests.clear();
    ended.clear();
    auto view = loaded_at("main", L"https://panel.test/");
    send(view, L"https://panel.test/", greeting(page_token));
    send(view, L"https://panel.test/", invoke_message(1, "print_raw"));
    ASSERT_EQ(requests.size(), 1u);
    // A browser process's exit always has the reason Unexpected (the reference's
    // COREWEBVIEW2_PROCESS_FAILED_REASON); the others here crashed.
    const auto reason = event.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                            ? COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED
                            : COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
    auto failure = make_com<FakeProcessFailed>(event.kind, reason);
    ASSERT_EQ(view->process_failed->Invoke(view.Get(), failure.Get()), S_OK);
    if (event.ends_the_document) {
      EXPECT_THAT(ended, ElementsAre(requests[0].document));
    } else {
      EXPECT_THAT(ended, IsEmpty());
      send(view, L"https://panel.test/", invoke_message(2, "print_raw"));
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].document, requests[0].document);
    }
    pump_ui();
  }
}

TEST_F(ChannelOnFakes, RefusesWhatNoHandlerTakesAndArgumentsThatAreNotJsonOrTooLarge) {
  auto view = view_at("main", L"https://panel.test/");
  send(view, L"https://panel.test/", invoke_message(8, "print_html"));
  send(view, L"https://panel.test/", call_message(header(9, "print_raw", "text"), "{}"));
  send(view, L"https://panel.test/", call_message(header(10, "print_raw", "bytes"), "AQID="));
  base::Json no_kind = {{"corvane", "invoke"}, {"id", 11}, {"document", page_token}, {"command", "print_raw"}};
  send(view, L"https://panel.test/", call_message(no_kind, "{}"));
  // One byte past the limit, as JSON text and as the base64 of raw bytes.
  send(view, L"https://panel.test/", invoke_message(12, "print_raw", std::string(platform::max_body_bytes + 1, ' ')));
  send(view, L"https://panel.test/",
       call_message(header(13, "print_raw", "bytes"), std::string((platform::max_body_bytes + 3) / 3 * 4, 'A')));
  pump_ui();
  EXPECT_THAT(requests, IsEmpty());
  EXPECT_THAT(posted(view), ElementsAre(reply(8, false, "command print_html not found"),
                                        reply(9, false, "command print_raw expects JSON arguments"),
                                        reply(10, false, "command print_raw expects JSON arguments"),
                                        reply(11, false, "command print_raw expects JSON arguments"),
                                        reply(12, false, "command print_raw arguments exceed 32 MiB"),
                                        reply(13, false, "command print_raw arguments exceed 32 MiB")));
  // A command no capability grants is refused as not allowed, known or not.
  send(view, L"https://panel.test/", invoke_message(14, "pos_pay"));
  pump_ui();
  EXPECT_EQ(posted(view).back(), reply(14, false, "command pos_pay not allowed"));
}

TEST_F(ChannelOnFakes, HandsTheBodyOnUnreadUpToTheLimit) {
  auto view = view_at("main", L"https://panel.test/");
  // Exactly the limit passes; the channel does not read it (this is no JSON).
  send(view, L"https://panel.test/", invoke_message(20, "print_raw", std::string(platform::max_body_bytes, '[')));
  // A lone surrogate as JSON.stringify writes it reaches the command as U+FFFD.
  send(view, L"https://panel.test/", invoke_message(21, "print_raw", R"({"html":"\ud800"})"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].body.json().has_value());
  EXPECT_EQ(requests[1].body.json(), (base::Json{{"html", "\xEF\xBF\xBD"}}));
}

TEST_F(ChannelOnFakes, CarriesRawBytesAndAnswersACallLeftUnanswered) {
  auto view = view_at("main", L"https://panel.test/");
  send(view, L"https://panel.test/", call_message(header(13, "print_raw", "bytes"), "AQID/w"));
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].body.is_raw_bytes());
  const auto bytes = requests[0].body.bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), (std::vector<std::uint8_t>{1, 2, 3, 255}));
  EXPECT_TRUE(requests[0].reply.refuse_raw_body());
  requests.clear();
  send(view, L"https://panel.test/", invoke_message(14, "print_raw"));
  requests.clear();  // the handler let go of the call without answering
  pump_ui();
  EXPECT_THAT(posted(view), ElementsAre(reply(13, false, "command print_raw expects JSON arguments"),
                                        reply(14, false, "the command ended without a reply")));
}

TEST_F(ChannelOnFakes, IgnoresMessagesThatAreNotCalls) {
  auto view = view_at("main", L"https://panel.test/");
  // Messages that are JSON values other than a string.
  for (const char* message :
       {"[]", "{}", "null", R"({"corvane":"invoke","id":1,"command":"bridge_info","kind":"json"})"}) {
    send(view, L"https://panel.test/", wide(message), false);
  }
  // Strings whose first line is not a call's.
  for (const char* message :
       {"text", "{}\n{}", "\n{}", R"({"corvane":"reply","id":1,"command":"bridge_info"})",
        R"({"corvane":"invoke","id":1,"command":"bridge_info","kind":"json"})",
        "{\"corvane\":\"invoke\",\"command\":\"bridge_info\",\"kind\":\"json\"}\n{}",
        "{\"corvane\":\"invoke\",\"id\":0,\"command\":\"bridge_info\",\"kind\":\"json\"}\n{}",
        "{\"corvane\":\"invoke\",\"id\":-1,\"command\":\"bridge_info\",\"kind\":\"json\"}\n{}",
        "{\"corvane\":\"invoke\",\"id\":1.5,\"command\":\"bridge_info\",\"kind\":\"json\"}\n{}",
        "{\"corvane\":\"invoke\",\"id\":9007199254740992,\"command\":\"bridge_info\",\"kind\":\"json\"}\n{}",
        "{\"corvane\":\"invoke\",\"id\":1,\"command\":7,\"kind\":\"json\"}\n{}", "{\"corvane\":\n"}) {
    send(view, L"https://panel.test/", wide(message));
  }
  // No document token, one that is not a string, an empty one, one too long.
  for (const base::Json& document : {base::Json(nullptr), base::Json(7), base::Json(""), base::Json(std::string(65, 'a'))}) {
    base::Json line = header(1, "bridge_info", "json");
    if (document.is_null()) {
      line.erase("document");
    } else {
      line["document"] = document;
    }
    send(view, L"https://panel.test/", call_message(line, "{}"));
  }
  // A first line longer than any call's.
  send(view, L"https://panel.test/", call_message(header(1, std::string(5000, 'x'), "json"), "{}"));
  pump_ui();
  EXPECT_THAT(requests, IsEmpty());
  EXPECT_THAT(view->posted_messages, IsEmpty());
}

TEST_F(ChannelOnFakes, AReplyIsDataEvenWhenItLooksLikeScript) {
  auto view = view_at("main", L"https://panel.test/");
  send(view, L"https://panel.test/", invoke_message(15, "bridge_info"));
  ASSERT_EQ(requests.size(), 1u);
  const std::string hostile = "</script><script>alert(1)</script>\"'\u2028";
  requests[0].reply.resolve(hostile);
  pump_ui();
  EXPECT_THAT(posted(view), ElementsAre(reply(15, true, hostile)));
}

TEST_F(ChannelOnFakes, AWindowThatIsGoneGetsNothingAndKeepsNothingAlive) {
  auto view = view_at("main", L"https://panel.test/");
  send(view, L"https://panel.test/", invoke_message(16, "bridge_info"));
  ASSERT_EQ(requests.size(), 1u);
  auto& window = app.windows.back();
  window->view.Reset();  // as when the window is destroyed
  requests[0].reply.resolve(nullptr);
  pump_ui();
  EXPECT_THAT(view->posted_messages, IsEmpty());
  EXPECT_THAT(requests[0].webview.window_label(), "main");
}

// Test builds trust one test certificate, by its bytes; nothing else.
TEST(TestCertificate, LetsThroughExactlyTheTrustedCertificate) {
  const std::string trusted_pem =
      "-----BEGIN CERTIFICATE-----\nMIIBdGVzdC1jZXJ0aWZpY2F0ZS1ieXRlcw==\n-----END CERTIFICATE-----\n";
  const std::string other_pem =
      "-----BEGIN CERTIFICATE-----\nb3RoZXItY2VydGlmaWNhdGUtYnl0ZXM=\n-----END CERTIFICATE-----\n";
  auto trusted = platform::webview2::certificate_der(trusted_pem);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_FALSE(platform::webview2::certificate_der("not a certificate"));

  FakeApp app;
  auto plain = make_com<FakeWebView>();
  app.window("main", plain);
  EXPECT_FALSE(plain->certificate_error_detected);  // no test certificate: the runtime decides alone

  app.shared->trusted_certificate_der.push_back(*trusted);
  auto view = make_com<FakeWebView>();
  app.window("second", view);
  ASSERT_TRUE(view->certificate_error_detected);
  // The same certificate as WebView2 writes it (CRLF line ends, other wrapping).
  auto same = make_com<FakeCertificateError>(
      L"-----BEGIN CERTIFICATE-----\r\nMIIBdGVzdC1jZXJ0aWZp\r\nY2F0ZS1ieXRlcw==\r\n-----END CERTIFICATE-----\r\n");
  auto other = make_com<FakeCertificateError>(wide(other_pem));
  view->certificate_error_detected->Invoke(view.Get(), same.Get());
  view->certificate_error_detected->Invoke(view.Get(), other.Get());
  EXPECT_EQ(same->action, COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
  EXPECT_FALSE(other->action);  // WebView2's own answer, a refusal, stands
}

}  // namespace
}  // namespace corvane::webview2_test
