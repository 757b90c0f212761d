// What the web process extension needs to enforce a window's page policy
// (platform/window.h, platform/web_policy.h) where only the web process can:
// a request can be stopped there before it leaves. The decisions stay in the
// UI process.
#pragma once

namespace corvane::platform::gtk::policy_protocol {

// The extension's initialisation data in an isolated document's own web
// context: (s channel protocol version, s the document's address). Other
// contexts pass the version string alone.
inline constexpr const char* isolated_initialisation_type = "(ss)";

}  // namespace corvane::platform::gtk::policy_protocol
