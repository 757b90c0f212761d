// Standard library only: the GTK backend builds this file into its web
// process extension as well.
#include "platform/web_policy.h"

#include <algorithm>
#include <cctype>

namespace corvane::platform::web_policy {
namespace {

bool has_scheme(std::string_view address, std::string_view scheme) {
  if (address.size() <= scheme.size() || address[scheme.size()] != ':') return false;
  return std::ranges::equal(address.substr(0, scheme.size()), scheme, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
}

// Whether the address's authority ("//" after the scheme, up to the path, the
// query or the fragment) holds a user or a password: a serialised address
// has an '@' there only then. An unserialised one is read more strictly than
// a parser would (a backslash does not end the authority), which only
// refuses more.
bool names_login(std::string_view address) {
  const auto scheme_end = address.find(':');
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = address.substr(scheme_end + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

}  // namespace

std::string_view document_of(std::string_view address) { return address.substr(0, address.find('#')); }

bool new_window_reaches_handler(bool user_gesture, bool from_top_document) { return user_gesture && from_top_document; }

bool isolated_may_navigate(std::string_view document, std::string_view target) {
  return document_of(target) == document_of(document);
}

bool isolated_may_request(std::string_view document, std::string_view resource) {
  if (names_login(resource)) return false;
  return !has_scheme(resource, "file") || document_of(resource) == document_of(document);
}

bool isolated_dialog_accepted(ScriptDialog dialog) {
  switch (dialog) {
    case ScriptDialog::alert:
    case ScriptDialog::before_unload:
      return true;
    case ScriptDialog::confirm:
    case ScriptDialog::prompt:
      return false;
  }
  return false;
}

}  // namespace corvane::platform::web_policy
