// The panel choice at start-up on any panel.json and command-line value:
// it never fails, and whatever it is given it opens a panel origin.
#include <optional>

#include "bridge/origins.h"
#include "fuzz_support.h"
#include "panel_origins.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view input = fuzz::as_text(data, size);
  // "value\0file": a process argument cannot hold a NUL, so the first one
  // separates the command-line value from the file; without one the whole
  // input is panel.json and there is no command-line value.
  std::optional<std::string_view> command_line;
  std::string_view file = input;
  if (const auto parts = fuzz::split_once(input, '\0')) {
    command_line = parts->first;
    file = parts->rest;
  }

  for (const auto& file_contents : {std::optional<std::string_view>(file), std::optional<std::string_view>()}) {
    const auto choice = bridge::choose_panel(command_line, file_contents);
    fuzz::expect(fuzz::is_panel_url(choice.panel_url.href()), "the panel is a panel origin with path /");
    // At most one from the file's JSON and one per candidate.
    fuzz::expect(choice.warnings.size() <= 3, "at most three warnings");
    for (const auto& warning : choice.warnings) fuzz::expect(!warning.empty(), "a warning says something");
    if (!command_line && !file_contents) fuzz::expect(choice.warnings.empty(), "no sources, no warnings");
  }

  const auto read = bridge::read_panel_json(file);
  if (!read) {
    fuzz::expect(read.error().starts_with("panel.json"), "a file warning names the file");
  }
  return 0;
}
