#include <gtest/gtest.h>

#include "bridge/printers.h"

namespace corvane::bridge {
namespace {

TEST(SpoolerError, InvalidPrinterNameIsNoDeviceEverythingElseFailed) {
  const struct {
    std::uint32_t number;
    Error expected;
  } cases[] = {
      {1801, {"OpenPrinter Kitchen: Windows error 1801", ErrorCode::no_device}},
      {5, {"OpenPrinter Kitchen: Windows error 5", ErrorCode::failed}},
      {1800, {"OpenPrinter Kitchen: Windows error 1800", ErrorCode::failed}},
      {1802, {"OpenPrinter Kitchen: Windows error 1802", ErrorCode::failed}},
      {0, {"OpenPrinter Kitchen: Windows error 0", ErrorCode::failed}},
      {4294967295, {"OpenPrinter Kitchen: Windows error 4294967295", ErrorCode::failed}},
  };
  for (const auto& [number, expected] : cases) EXPECT_EQ(spooler_error("OpenPrinter Kitchen", number), expected);
}

TEST(PrinterInfo, JsonMembersInOrder) {
  EXPECT_EQ(base::to_json_text(to_json(PrinterInfo{"Küche", "Küche", true})),
            R"({"id":"Küche","name":"Küche","isDefault":true})");
}

}  // namespace
}  // namespace corvane::bridge
