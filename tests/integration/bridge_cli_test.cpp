#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bridge/command_table.h"
#include "loopback_peer.h"
#include "tools/bridge_cli.h"

namespace corvane::tools {
namespace {

CliOutcome run(const std::vector<std::string>& arguments, const std::string& standard_input = {}) {
  std::istringstream input(standard_input);
  return run_bridge_cli(arguments, input);
}

void expect_usage_error(const CliOutcome& outcome, std::string_view says) {
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(outcome.out.empty());
  EXPECT_TRUE(outcome.err.starts_with("corvane-bridge: ")) << outcome.err;
  EXPECT_NE(outcome.err.find(says), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
}

TEST(BridgeCli, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string standard_input;
    std::string says;
  };
  const Case cases[] = {
      {{}, "", "a command is required"},
      {{"Bridge_info"}, "", "unknown command `Bridge_info`"},
      {{"print_raw", "{\"target\":"}, "", "the arguments are not JSON: "},
      {{"print_raw", "\"text\""}, "", "the arguments must be a JSON object"},
      {{"print_raw", "null"}, "", "the arguments must be a JSON object"},
      {{"print_raw", "{}", "{}"}, "", "expected one JSON object"},
      // The same from standard input.
      {{"print_raw", "-"}, "", "the arguments are not JSON: "},
      {{"print_raw", "-"}, "{\"target\":", "the arguments are not JSON: "},
      {{"print_raw", "-"}, "[1]", "the arguments must be a JSON object"},
      {{"print_raw", "-"}, "{} {}", "the arguments are not JSON: "},
      {{"print_raw", "@no-such-folder/arguments.json"}, "", "cannot read `no-such-folder/arguments.json`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.back());
    expect_usage_error(run(c.arguments, c.standard_input), c.says);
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
    const auto outcome = run(c.arguments);
    EXPECT_EQ(outcome.exit_status, c.status);
    EXPECT_EQ(outcome.out, c.out + "\n");
    EXPECT_TRUE(outcome.err.empty());
  }
}

// "-" and "@file" give the command the same object as the command line does.
TEST(BridgeCli, ReadsTheArgumentsFromStandardInputOrAFile) {
  const std::string arguments = "{\"target\":{\"kind\":\"usb\"},\r\n\"data\":\"QQ==\"}\n";
  const std::string answer = "{\"code\":\"failed\",\"message\":\"argument `target.kind`: unknown kind `usb`\"}\n";

  const auto piped = run({"print_raw", "-"}, arguments);
  EXPECT_EQ(piped.exit_status, 1) << piped.err;
  EXPECT_EQ(piped.out, answer);

  const auto folder = std::filesystem::temp_directory_path() / "corvane-bridge-cli-test";
  std::filesystem::create_directories(folder);
  const auto file = folder / "arguments.json";
  std::ofstream(file, std::ios::binary) << arguments;
  const auto from_file = run({"print_raw", fmt::format("@{}", file.string())}, "{\"ignored\":true}");
  std::filesystem::remove_all(folder);
  EXPECT_EQ(from_file.exit_status, 1) << from_file.err;
  EXPECT_EQ(from_file.out, answer);
}

// Up to the size one call may carry, and not a byte more. (Text that fails
// at its first byte keeps the reader's work small: what is refused for its
// size is never parsed.)
TEST(BridgeCli, BoundsWhatItReads) {
  std::string largest(bridge::MAX_ARGUMENTS_BYTES, ' ');
  largest[0] = 'x';
  expect_usage_error(run({"pos_cancel", "-"}, largest), "the arguments are not JSON: ");
  expect_usage_error(run({"pos_cancel", largest}), "the arguments are not JSON: ");

  largest += ' ';
  expect_usage_error(run({"pos_cancel", "-"}, largest), "the arguments are larger than 32 MiB");
  expect_usage_error(run({"pos_cancel", largest}), "the arguments are larger than 32 MiB");
}

TEST(BridgeCli, HelpShowsEveryCommandWithItsExamples) {
  const auto outcome = run({"--help"});
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_TRUE(outcome.err.empty());
  for (const auto& command : bridge::commands()) {
    SCOPED_TRACE(command.name);
    EXPECT_NE(outcome.out.find(command.summary), std::string::npos);
    if (command.examples.empty()) {
      EXPECT_NE(outcome.out.find(fmt::format("corvane-bridge {}\n", command.name)), std::string::npos);
    }
    for (const auto example : command.examples) {
      EXPECT_NE(outcome.out.find(fmt::format("corvane-bridge {} '{}'\n", command.name, example)), std::string::npos);
    }
  }
  for (const char* mentions : {"corvane-bridge <command> -", "@<file>", "32 MiB", "receipt-58"}) {
    EXPECT_NE(outcome.out.find(mentions), std::string::npos) << mentions;
  }
}

// device_listen prints as it goes: each frame a line, then the device's end.
TEST(BridgeCli, DeviceListenPrintsEachFrameUntilTheDeviceGoes) {
  std::istringstream input;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_listener({"device_listen", "[1]"}, input, out, err), 2);
  EXPECT_NE(err.str().find("the arguments must be a JSON object"), std::string::npos) << err.str();
  EXPECT_EQ(run_listener({"printers_list"}, input, out, err), std::nullopt);
  auto listener = test::LoopbackListener::open(test::Loopback::v4);
  ASSERT_TRUE(listener.has_value());
  const int port = listener->port();
  // A scanner on the network: two codes, then it goes.
  const auto text = [](std::string_view bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); };
  std::thread scanner([&] {
    (void)listener->accept_and_answer(test::AnswerScript{
        .answer = {{.bytes = text("4006381333931\r59012")}, {.bytes = text("34123457\r")}}, .close_after_answer = true});
  });
  const auto status = run_listener(
      {"device_listen",
       fmt::format(R"({{"target":{{"kind":"network","host":"127.0.0.1","port":{}}},"framing":{{"until":"DQ=="}}}})",
                   port)},
      input, out, err);
  scanner.join();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str(), fmt::format("{{\"data\":\"NDAwNjM4MTMzMzkzMQ0=\"}}\n{{\"data\":\"NTkwMTIzNDEyMzQ1Nw0=\"}}\n"
                                   "{{\"code\":\"offline\",\"message\":\"127.0.0.1:{}: the device closed the "
                                   "connection\"}}\n",
                                   port));
}

}  // namespace
}  // namespace corvane::tools
