// docs/panel-api.md and demo/corvane.d.ts against the command table: a row
// added without its entry, an entry or a type left behind by a removed row,
// or an argument renamed on one side only fails here, not at a panel
// developer's desk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bridge/command_table.h"

namespace corvane::bridge {
namespace {

using Problems = std::vector<std::string>;

std::string read_text(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// The text between the first pair of backticks of `text`, or nothing.
std::optional<std::string_view> first_quoted(std::string_view text) {
  const auto open = text.find('`');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = text.find('`', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

struct Entry {
  std::string heading;
  std::vector<std::string_view> lines;
};

// The "### " entries of the "## Commands" section, each with its lines.
std::vector<Entry> command_entries(std::string_view document) {
  std::vector<Entry> entries;
  bool in_commands = false;
  for (const auto line : split_lines(document)) {
    if (line.starts_with("## ")) {
      in_commands = line == "## Commands";
      continue;
    }
    if (!in_commands) continue;
    if (line.starts_with("### ")) entries.push_back(Entry{std::string(line.substr(4)), {}});
    else if (!entries.empty()) entries.back().lines.push_back(line);
  }
  return entries;
}

// The names in the first cells of the entry's argument table (none for
// "Arguments: none."), or nothing when the entry says neither or both.
std::optional<std::vector<std::string_view>> documented_arguments(std::string_view command, const Entry& entry,
                                                                   Problems& problems) {
  std::vector<std::string_view> names;
  bool in_table = false;
  bool none = false;
  for (const auto line : entry.lines) {
    if (line == "Arguments: none.") none = true;
    if (line.starts_with("| argument |")) {
      in_table = true;
      continue;
    }
    if (in_table && line.starts_with("|---")) continue;
    if (in_table && line.starts_with("| ")) {
      const auto cell = line.substr(2, line.find(" |", 2) - 2);
      const auto name = first_quoted(cell);
      if (!name || cell != backticked(*name)) {
        problems.push_back(std::string(command) + ": argument cell `" + std::string(cell) + "` is not one `name`");
        continue;
      }
      names.push_back(*name);
      continue;
    }
    in_table = false;
  }
  if (none == names.empty()) return names;
  problems.push_back(std::string(command) + (none ? ": says \"Arguments: none.\" and has an argument table"
                                           : ": has neither an argument table nor \"Arguments: none.\""));
  return std::nullopt;
}

// Every problem the page has against the table; none when they agree.
Problems panel_api_problems(std::string_view document, std::span<const Command> table) {
  Problems problems;
  std::set<std::string, std::less<>> documented;
  for (const auto& entry : command_entries(document)) {
    const auto name = first_quoted(entry.heading);
    if (!name || entry.heading != backticked(*name)) {
      problems.push_back("heading `### " + entry.heading + "` is not ### `command`");
      continue;
    }
    if (!documented.emplace(*name).second) problems.push_back(std::string(*name) + ": documented twice");
    const auto row = std::ranges::find(table, *name, &Command::name);
    if (row == table.end()) {
      problems.push_back(std::string(*name) + ": documented, but no command of the table");
      continue;
    }
    if (const auto arguments = documented_arguments(*name, entry, problems)) {
      if (!std::ranges::equal(*arguments, row->arguments)) {
        std::string listed;
        for (const auto argument : row->arguments) listed.append(" ").append(argument);
        problems.push_back(std::string(*name) + ": the arguments documented differ from the row's (" +
                           (listed.empty() ? " none" : listed) + " )");
      }
    }
    for (const std::string_view part : {"Result:", "Errors:"}) {
      if (std::ranges::none_of(entry.lines, [&](std::string_view line) { return line.starts_with(part); }))
        problems.push_back(std::string(*name) + ": no \"" + std::string(part) + "\"");
    }
    // The example: one call whose argument object parses and takes only the row's names.
    constexpr std::string_view call = "window.__CORVANE__.invoke(\"";
    const auto example = std::ranges::find_if(entry.lines, [&](std::string_view line) {
      return line.find(call) != std::string_view::npos;
    });
    if (example == entry.lines.end()) {
      problems.push_back(std::string(*name) + ": no example call");
      continue;
    }
    auto rest = example->substr(example->find(call) + call.size());
    const auto called = rest.substr(0, rest.find('"'));
    if (called != *name) problems.push_back(std::string(*name) + ": the example calls `" + std::string(called) + "`");
    rest.remove_prefix(std::min(rest.size(), called.size() + 1));
    const auto object_start = rest.find('{');
    const auto object_end = rest.rfind(')');
    const auto object = object_start < object_end ? rest.substr(object_start, object_end - object_start)
                                                  : std::string_view{};
    const auto arguments = base::parse_json(object);
    if (!arguments || !arguments->is_object()) {
      problems.push_back(std::string(*name) + ": the example's arguments are not a JSON object");
      continue;
    }
    for (const auto& [member, value] : arguments->items()) {
      if (std::ranges::find(row->arguments, member) == row->arguments.end())
        problems.push_back(std::string(*name) + ": the example passes `" + member + "`, which the row does not take");
    }
  }
  for (const auto& command : table) {
    if (!documented.contains(command.name))
      problems.push_back(std::string(command.name) + ": a command of the table without its entry (### `" +
                         std::string(command.name) + "`)");
  }
  return problems;
}

// The members of the `CorvaneCommands` interface, the names its two-space
// indented lines open ("  print_raw: {").
std::set<std::string, std::less<>> typed_commands(std::string_view types) {
  std::set<std::string, std::less<>> names;
  bool inside = false;
  for (const auto line : split_lines(types)) {
    if (line.starts_with("export interface CorvaneCommands {")) inside = true;
    else if (inside && line.starts_with("}")) break;
    else if (inside && line.starts_with("  ") && !line.starts_with("   ")) {
      const auto colon = line.find(':');
      const auto name = line.substr(2, colon == std::string_view::npos ? 0 : colon - 2);
      if (!name.empty() && std::ranges::all_of(name, [](char c) { return std::islower(static_cast<unsigned char>(c)) || c == '_'; }))
        names.emplace(name);
    }
  }
  return names;
}

TEST(PanelApiDocs, DocumentsEveryCommandOfTheTableAndNoOther) {
  const auto document = read_text(CORVANE_PANEL_API_DOC);
  ASSERT_FALSE(document.empty()) << "cannot read " << CORVANE_PANEL_API_DOC;
  const auto problems = panel_api_problems(document, commands());
  for (const auto& problem : problems) ADD_FAILURE() << CORVANE_PANEL_API_DOC << ": " << problem;
}

TEST(PanelApiDocs, TypesEveryCommandOfTheTableAndNoOther) {
  const auto types = read_text(CORVANE_PANEL_TYPES);
  ASSERT_FALSE(types.empty()) << "cannot read " << CORVANE_PANEL_TYPES;
  std::set<std::string, std::less<>> table_names;
  for (const auto& command : commands()) table_names.emplace(command.name);
  EXPECT_EQ(typed_commands(types), table_names) << CORVANE_PANEL_TYPES << ", interface CorvaneCommands";
}

// The check itself, on small pages: each fault it exists for is found, and
// named.
TEST(PanelApiDocs, TheCheckFindsEachDrift) {
  constexpr std::array<std::string_view, 2> two = {"target", "data"};
  const std::array<Command, 2> table = {
      Command{.name = "print_raw", .arguments = two, .summary = ""},
      Command{.name = "pos_cancel", .summary = ""},
  };
  constexpr std::string_view print_raw_entry =
      "### `print_raw`\n\n| argument | type | |\n|---|---|---|\n| `target` | t | |\n| `data` | d | |\n\n"
      "Result: null.\n\nErrors: some.\n\n"
      "await window.__CORVANE__.invoke(\"print_raw\", {\"target\": {\"kind\": \"printer\", \"id\": \"K\"}, \"data\": \"QQ==\"});\n";
  constexpr std::string_view pos_cancel_entry =
      "### `pos_cancel`\n\nArguments: none.\n\nResult: null.\n\nErrors: none.\n\n"
      "await window.__CORVANE__.invoke(\"pos_cancel\", {});\n";
  const std::string good = std::string("# Page\n\n## Commands\n\n") + std::string(print_raw_entry) +
                           std::string(pos_cancel_entry) + "\n## Page events\n\n### `corvaneframeprocessended`\n";
  ASSERT_EQ(panel_api_problems(good, table), Problems{});

  auto changed = [&](std::string_view from, std::string_view to) {
    std::string page = good;
    const auto at = page.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) page.replace(at, from.size(), to);
    return page;
  };
  struct Case {
    std::string page;
    std::string expected;  // part of the one problem found
  };
  const Case cases[] = {
      {changed(pos_cancel_entry, ""), "pos_cancel: a command of the table without its entry"},
      {changed("## Commands\n\n", "## Commands\n\n### `print_text`\n\nArguments: none.\n\nResult: x\n\nErrors: y\n\n"
                                  "window.__CORVANE__.invoke(\"print_text\", {})\n\n"),
       "print_text: documented, but no command of the table"},
      {changed("| `data` | d | |\n", ""), "print_raw: the arguments documented differ from the row's ( target data )"},
      {changed("| `data` | d | |\n", "| `bytes` | d | |\n"), "print_raw: the arguments documented differ"},
      {changed("| `target` | t | |\n| `data` | d | |\n", "| `data` | d | |\n| `target` | t | |\n"),
       "print_raw: the arguments documented differ"},
      {changed("Arguments: none.", "Arguments: `id`."), "pos_cancel: has neither an argument table"},
      {changed("\"data\": \"QQ==\"", "\"bytes\": \"QQ==\""), "print_raw: the example passes `bytes`"},
      {changed("invoke(\"pos_cancel\"", "invoke(\"pos_pay\""), "pos_cancel: the example calls `pos_pay`"},
      {changed("{\"target\": {\"kind\"", "{target: {\"kind\""), "print_raw: the example's arguments are not a JSON object"},
      {changed("await window.__CORVANE__.invoke(\"pos_cancel\", {});\n", ""), "pos_cancel: no example call"},
      {changed("Result: null.\n\nErrors: none.", "Errors: none."), "pos_cancel: no \"Result:\""},
      {changed("### `pos_cancel`", "### pos_cancel"), "heading `### pos_cancel` is not ### `command`"},
      {changed("### `pos_cancel`", "### `pos_cancel` (soon)"), "is not ### `command`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto problems = panel_api_problems(c.page, table);
    ASSERT_FALSE(problems.empty());
    EXPECT_TRUE(std::ranges::any_of(problems, [&](const std::string& p) { return p.find(c.expected) != std::string::npos; }))
        << problems.front();
  }
  EXPECT_GE(panel_api_problems(good + "\n## Commands\n\n" + std::string(pos_cancel_entry), table).size(), 1U)
      << "an entry documented twice";
}

}  // namespace
}  // namespace corvane::bridge
