#include "shell/updates.h"

#include <cstdio>

#include "bridge/text.h"
#include "corvane/deployment.h"

namespace corvane::shell {

void start_update_check(const platform::App&) {
  // A build without a signing key never checks.
  if (bridge::trim_unicode_whitespace(deployment::update_pubkey).empty()) return;
  std::fputs("update check failed: this build cannot download updates yet\n", stderr);
}

void install_pending(const platform::App&) {}

}  // namespace corvane::shell
