// The messages by which the web process extension enforces a window's page
// policy (platform/window.h, platform/web_policy.h) where only the web
// process can: it knows which frame a request or a user's input belongs to,
// and a request can be stopped there before it leaves. The decisions stay in
// the UI process.
#pragma once

namespace corvane::platform::gtk::policy_protocol {

// UI process -> page, for each navigation of a window with a navigation
// handler, before the navigation goes on: the handler's answer about the
// address, (s address, b allowed). From the first one on, the page's
// top-level requests leave only with an allowing answer for their address.
inline constexpr const char* verdict_message = "corvane.navigation-verdict";
inline constexpr const char* verdict_parameters_type = "(sb)";

// Page -> UI process: a top-level request was stopped before it left, (s address).
inline constexpr const char* stopped_message = "corvane.navigation-stopped";
inline constexpr const char* stopped_parameters_type = "(s)";

// What a stopped top-level request is sent to instead: an address no loader
// serves, so the load fails at once, contacting no one, and the current page
// stays. (A request dropped outright would have WebKit show an empty
// document in the page's place.) The load's failure names this address.
inline constexpr const char* stopped_request_address = "corvane-stopped:";

// Page -> UI process: a user's press, key or touch reached one of the page's
// documents, (b it is the top-level document). Sent when the answer differs
// from the last one sent, before the page's own handlers see the input.
inline constexpr const char* activation_message = "corvane.activation";
inline constexpr const char* activation_parameters_type = "(b)";

// The extension's initialisation data in an isolated document's own web
// context: (s channel protocol version). Other contexts pass the version
// string alone. The process starts before any of its pages' documents is
// known, so each page's document comes in a message of its own.
inline constexpr const char* isolated_initialisation_type = "(s)";

// UI process -> page of an isolated document's context, once, before the
// document loads: its address, (s). Until then the page may request no file
// at all. The page replies with the same message naming the document then in
// force, which is the first one it was told.
inline constexpr const char* isolated_document_message = "corvane.isolated-document";
inline constexpr const char* isolated_document_parameters_type = "(s)";

// UI process -> a page of an isolated documents' context, no parameters; the
// page replies with the same message, no parameters. Messages to a process's
// pages are handled in the order they were sent, so the reply says the
// process has also handled what went before it: the close of the page of the
// document that went before.
inline constexpr const char* isolated_barrier_message = "corvane.isolated-barrier";

}  // namespace corvane::platform::gtk::policy_protocol
