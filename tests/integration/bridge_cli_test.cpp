#include <gtest/gtest.h>

#include "tools/bridge_cli.h"

namespace corvane::tools {
namespace {

TEST(BridgeCli, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"Bridge_info"},
      {"print_raw", "{\"target\":"},
      {"print_raw", "\"text\""},
      {"print_raw", "null"},
      {"print_raw", "{}", "{}"},
  };
  for (const auto& arguments : cases) {
    const auto outcome = run_bridge_cli(arguments);
    EXPECT_EQ(outcome.exit_status, 2) << (arguments.empty() ? "(none)" : arguments[0]);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_TRUE(outcome.err.starts_with("corvane-bridge: ")) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
  }
}

TEST(BridgeCli, AnswersLikeThePanelIsAnswered) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"print_raw"}, 1, R"({"code":"failed","message":"argument `target`: is required"})"},
      {{"print_raw", R"({"target":null,"data":"QQ=="})"}, 1,
       R"({"code":"failed","message":"argument `target`: is required"})"},
      {{"print_raw", R"({"target":{"kind":"network","host":"127.0.0.1","port":0},"data":5})"}, 1,
       R"({"code":"failed","message":"argument `target.port`: must be between 1 and 65535, got 0"})"},
      {{"print_html", R"({"printer":"Kitchen","html":"<p>","paper":"A4","copies":1,"extra":true})"}, 1,
       R"({"code":"failed","message":"argument `paper`: unknown paper `A4`"})"},
      {{"pos_pay", R"({"adapter":"sep","amountRial":0,"reference":"r"})"}, 1,
       R"({"code":"failed","message":"argument `amountRial`: must be between 1 and 18446744073709551615, got 0"})"},
      {{"pos_pay", R"({"adapter":"sep","amountRial":1000,"reference":"r","note":[1]})"}, 1,
       R"({"code":"unsupported","message":"no POS adapter `sep`"})"},
      {{"pos_cancel", "{}"}, 1, R"({"code":"unsupported","message":"no POS adapter is installed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const auto outcome = run_bridge_cli(c.arguments);
    EXPECT_EQ(outcome.exit_status, c.status);
    EXPECT_EQ(outcome.out, c.out + "\n");
    EXPECT_TRUE(outcome.err.empty());
  }
}

TEST(BridgeCli, HelpShowsEveryCommand) {
  const auto outcome = run_bridge_cli({"--help"});
  EXPECT_EQ(outcome.exit_status, 0);
  for (const char* command :
       {"bridge_info", "printers_list", "serial_ports", "print_raw", "print_html", "pos_pay", "pos_cancel"}) {
    EXPECT_NE(outcome.out.find(std::string("corvane-bridge ") + command), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace corvane::tools
