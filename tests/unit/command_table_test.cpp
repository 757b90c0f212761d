#include <gtest/gtest.h>

#include "bridge/command_table.h"
#include "corvane/deployment.h"

namespace corvane::bridge {
namespace {

using base::Json;

Json json(std::string_view text) { return base::parse_json(text).value(); }

TEST(CommandTable, KnowsTheNamesExactly) {
  for (const std::string_view name : {"bridge_info", "printers_list", "print_raw", "device_exchange",
                                      "receipt_printer_status", "serial_ports", "print_html", "printer_jobs", "pos_pay",
                                      "pos_cancel"}) {
    const Command* command = find_command(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->name, name);
  }
  EXPECT_EQ(commands().size(), 10U);
  for (const std::string_view name : {"", "Bridge_info", "print", "print_raw ", "pos_pay\n", "printers_delete"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

TEST(CommandTable, TakesTheNamedMembersInOrder) {
  const Command& print_raw = *find_command("print_raw");
  const auto taken = take_arguments(print_raw, json(R"({"data":"QQ==","extra":[1],"target":null})"));
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_EQ(taken[0], std::nullopt) << "null is absent";
  EXPECT_EQ(taken[1], Json("QQ=="));
  for (const char* body : {"[1]", "\"text\"", "null", "5"}) {
    EXPECT_EQ(take_arguments(print_raw, json(body)), (std::vector<RawArg>{std::nullopt, std::nullopt})) << body;
  }
}

// Each command's own checks and its job, without the device: which failure
// comes before the job (on the task) and which only when the job runs.
TEST(CommandTable, ChecksBeforeOrInsideTheJob) {
  struct Case {
    const char* command;
    const char* body;
    const char* prepare_error;  // nullptr: prepared; then the job's outcome
    const char* job_outcome;    // JSON; nullptr: the job is not run here (it needs a device)
  };
  const Case cases[] = {
      {"print_raw", "{}", nullptr, R"({"code":"failed","message":"argument `target`: is required"})"},
      {"print_raw", R"({"target":{"kind":"usb"},"data":5})", nullptr,
       R"({"code":"failed","message":"argument `target.kind`: unknown kind `usb`"})"},
      {"device_exchange", "{}", nullptr, R"({"code":"failed","message":"argument `target`: is required"})"},
      {"device_exchange", R"({"target":{"kind":"printer","id":"K"},"data":"","read":{"max":1,"until":""}})", nullptr,
       R"({"code":"failed","message":"argument `read.until`: is empty"})"},
      {"device_exchange", R"({"target":{"kind":"printer","id":"K"},"data":"EAQB","read":{"max":1}})", nullptr,
       R"({"code":"unsupported","message":"printer `K`: a printer queue does not answer; exchange with a network or serial target"})"},
      {"receipt_printer_status", "{}", nullptr, R"({"code":"failed","message":"argument `target`: is required"})"},
      {"receipt_printer_status", R"({"target":{"kind":"printer","id":"K"}})", nullptr,
       R"({"code":"unsupported","message":"printer `K`: a printer queue carries no status answers; ask the printer as a network or serial target"})"},
      {"pos_pay", R"({"adapter":"sep","amountRial":"1000","reference":"r"})",
       "argument `amountRial`: must be a whole number, got \"1000\"", nullptr},
      {"pos_pay", R"({"adapter":"sep","amountRial":1000,"reference":"r"})", nullptr,
       R"({"code":"unsupported","message":"no POS adapter `sep`"})"},
      {"pos_cancel", "{}", nullptr, R"({"code":"unsupported","message":"no POS adapter is installed"})"},
      {"print_html", R"({"printer":"Kitchen","html":"<p>","paper":"A4","copies":1})",
       "argument `paper`: unknown paper `A4`", nullptr},
      {"print_html", R"({"printer":"Kitchen","html":"<p>","paper":"a4","copies":0})",
       "argument `copies`: must be between 1 and 99, got 0", nullptr},
      {"printer_jobs", "{}", "argument `printer`: is required", nullptr},
      {"printer_jobs", R"({"printer":7})", "argument `printer`: must be a string, got 7", nullptr},
  };
  const CommandContext context{std::make_shared<CardTerminals>()};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    const Command& command = *find_command(c.command);
    auto work = command.prepare(take_arguments(command, json(c.body)), context);
    if (c.prepare_error != nullptr) {
      ASSERT_FALSE(work.has_value());
      EXPECT_EQ(work.error(), (Error{c.prepare_error, ErrorCode::failed}));
      continue;
    }
    ASSERT_TRUE(work.has_value()) << work.error().message;
    EXPECT_FALSE(work->html_print.has_value());
    const auto outcome = work->job();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(to_json(outcome.error()), json(c.job_outcome));
  }
}

TEST(CommandTable, PrintHtmlHandsOnTheCheckedRequest) {
  const Command& command = *find_command("print_html");
  auto work = command.prepare(
      take_arguments(command, json(R"({"printer":" Kitchen ","html":"<p>","paper":"receipt-58","copies":2})")),
      CommandContext{std::make_shared<CardTerminals>()});
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->html_print, (HtmlPrintRequest{" Kitchen ", "<p>", Paper::receipt_58, 2}));
}

TEST(CommandTable, BridgeInfoAnswersAtOnce) {
  const Command& command = *find_command("bridge_info");
  EXPECT_TRUE(command.answers_at_once);
  auto work = command.prepare({}, CommandContext{std::make_shared<CardTerminals>()});
  ASSERT_TRUE(work.has_value());
  const auto info = work->job();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["version"], std::string(deployment::version));
  EXPECT_EQ((*info)["os"], std::string(deployment::os));
  EXPECT_EQ((*info)["pos"], Json::array());
}

}  // namespace
}  // namespace corvane::bridge
