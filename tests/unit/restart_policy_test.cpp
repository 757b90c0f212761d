// The supervisor's decisions, without a process: when the UI process starts
// again, when the run is over, and the arguments each UI process gets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/url.h"
#include "shell/restart_policy.h"
#include "shell/supervisor.h"

namespace corvane::shell {
namespace {

using Verdict = RestartPolicy::Verdict;
using std::chrono::seconds;

struct End {
  int at_seconds;
  bool crashed;
  bool session_ending;
  Verdict expected;
};

struct PolicyCase {
  const char* name;
  std::vector<End> ends;  // one policy through them all, in order
};

TEST(RestartPolicy, DecidesEachEndInTurn) {
  const std::vector<PolicyCase> cases = {
      {"a normal end is the run's end", {{0, false, false, Verdict::End}}},
      {"so is a crash while the session ends", {{0, true, true, Verdict::End}}},
      {"a crash starts it again", {{0, true, false, Verdict::Restart}}},
      {"five restarts, then the sixth crash within two minutes gives up",
       {{0, true, false, Verdict::Restart},
        {10, true, false, Verdict::Restart},
        {20, true, false, Verdict::Restart},
        {30, true, false, Verdict::Restart},
        {40, true, false, Verdict::Restart},
        {119, true, false, Verdict::GiveUp}}},
      {"crashes older than two minutes no longer count",
       {{0, true, false, Verdict::Restart},
        {1, true, false, Verdict::Restart},
        {2, true, false, Verdict::Restart},
        {3, true, false, Verdict::Restart},
        {4, true, false, Verdict::Restart},
        {120, true, false, Verdict::Restart},   // the one at 0 has left the window
        {121, true, false, Verdict::Restart},   // and the one at 1
        {122, true, false, Verdict::Restart},
        {123, true, false, Verdict::Restart},
        {124, true, false, Verdict::Restart},
        {125, true, false, Verdict::GiveUp}}},  // six within 120..125
      {"normal ends between crashes count for nothing",
       {{0, true, false, Verdict::Restart}, {1, false, false, Verdict::End}, {2, true, false, Verdict::Restart}}},
  };
  for (const auto& policy_case : cases) {
    SCOPED_TRACE(policy_case.name);
    RestartPolicy policy;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const auto& end : policy_case.ends) {
      SCOPED_TRACE(end.at_seconds);
      EXPECT_EQ(policy.after_end(end.crashed, end.session_ending, start + seconds(end.at_seconds)), end.expected);
    }
  }
}

TEST(RestartPolicy, CountsTheCrashesItGaveUpOn) {
  RestartPolicy policy;
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(policy.after_end(true, false, now + seconds(i)), Verdict::Restart);
  EXPECT_EQ(policy.after_end(true, false, now + seconds(5)), Verdict::GiveUp);
  EXPECT_EQ(policy.recent_crashes(), 6u);
  EXPECT_EQ(policy.limits().backoff, std::chrono::milliseconds(1000));
}

TEST(UiProcessArguments, CarryTheChoiceFirstAndDropTheUsersPanel) {
  // The second panel origin, so the choice is not the default's.
  const auto panel = base::Url::parse(std::string(bridge::PANEL_ORIGINS[1]) + "/");
  ASSERT_TRUE(panel);
  const bridge::PanelChoice choice{*panel, {}, bridge::PanelSource::panel_json};
  const std::string flag(ui_process_flag);
  const std::string chosen = "--panel=" + panel->href();
  const std::string source = "--panel-source=panel.json";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/corvane"}, {"/usr/bin/corvane", flag, chosen, source}},
      {{"corvane", "--panel=staging"}, {"corvane", flag, chosen, source}},
      {{"corvane", "--panel", "staging", "--other"}, {"corvane", flag, chosen, source, "--other"}},
      {{"corvane", "--other", "--panel"}, {"corvane", flag, chosen, source, "--other"}},  // a lone trailing --panel
      {{"corvane", "--panel=a", "--panel=b", "x"}, {"corvane", flag, chosen, source, "x"}},
  };
  for (const auto& c : cases) {
    const auto arguments = ui_process_arguments(c.arguments, choice);
    EXPECT_EQ(arguments, c.expected);
    EXPECT_TRUE(is_ui_process(arguments));
    const auto given = given_panel_choice(arguments);
    EXPECT_EQ(given.panel_url.href(), panel->href());
    EXPECT_EQ(given.source, bridge::PanelSource::panel_json);
  }
  EXPECT_FALSE(is_ui_process(std::vector<std::string>{"corvane", "--panel=staging", flag}));
  EXPECT_FALSE(is_ui_process(std::vector<std::string>{"corvane"}));
}

}  // namespace
}  // namespace corvane::shell
