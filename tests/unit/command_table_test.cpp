#include <gtest/gtest.h>

#include "bridge/command_table.h"
#include "corvane/deployment.h"

namespace corvane::bridge {
namespace {

using base::Json;

Json json(std::string_view text) { return base::parse_json(text).value(); }

TEST(CommandTable, KnowsTheNamesExactly) {
  for (const std::string_view name : {"bridge_info", "printers_list", "print_raw", "device_exchange", "device_open",
                                      "device_read", "device_write", "device_close", "receipt_printer_status",
                                      "serial_ports", "print_html", "printer_jobs", "pos_pay", "pos_cancel"}) {
    const Command* command = find_command(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->name, name);
  }
  EXPECT_EQ(commands().size(), 14U);
  for (const std::string_view name : {"", "Bridge_info", "print", "print_raw ", "pos_pay\n", "printers_delete", "device_listen"}) {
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

// Each device stream row refuses what it must before any device is touched.
TEST(CommandTable, DeviceStreamRowsCheckTheirArguments) {
  struct Case {
    const char* command;
    const char* body;
    const char* outcome;  // the error object, from prepare or from the job
  };
  const Case cases[] = {
      {"device_open", "{}", R"({"code":"failed","message":"argument `target`: is required"})"},
      {"device_open", R"({"target":{"kind":"printer","id":"Kitchen"}})",
       R"({"code":"unsupported","message":"printer `Kitchen`: a printer queue sends nothing; open a stream on a network or serial target"})"},
      {"device_open", R"({"target":{"kind":"serial","path":"/dev/ttyUSB0","baud":9600},"framing":{"idleMs":1}})",
       R"({"code":"failed","message":"argument `framing.idleMs`: must be between 5 and 10000, got 1"})"},
      {"device_read", "{}", R"({"code":"failed","message":"argument `stream`: is required"})"},
      {"device_read", R"({"stream":"abc","timeoutMs":60001})",
       R"({"code":"failed","message":"argument `timeoutMs`: must be between 0 and 60000, got 60001"})"},
      {"device_read", R"({"stream":"abc","timeoutMs":0})", R"({"code":"failed","message":"no open stream `abc`"})"},
      {"device_write", R"({"stream":"abc"})", R"({"code":"failed","message":"argument `data`: is required"})"},
      {"device_write", R"({"stream":"abc","data":""})", R"({"code":"failed","message":"argument `data`: is empty"})"},
      {"device_write", R"({"stream":"abc","data":"Vw=="})", R"({"code":"failed","message":"no open stream `abc`"})"},
      {"device_close", R"({"stream":7})", R"({"code":"failed","message":"argument `stream`: must be a string, got 7"})"},
      {"device_close", R"({"stream":"abc"})", R"({"code":"failed","message":"no open stream `abc`"})"},
  };
  const CommandContext context{std::make_shared<CardTerminals>(), std::make_shared<DeviceStreams>(), 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    const Command& command = *find_command(c.command);
    auto work = command.prepare(take_arguments(command, json(c.body)), context);
    Result<Json> outcome = work ? Result<Json>() : std::unexpected(work.error());
    if (work && work->start) {
      work->start([&outcome](Result<Json> answer) { outcome = std::move(answer); });
    } else if (work) {
      outcome = work->job();
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(to_json(outcome.error()), json(c.outcome));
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
