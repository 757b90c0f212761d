// Helpers shared by the unit tests.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "bridge/args.h"
#include "base/json.h"

namespace corvane::testing {

// A raw argument from JSON text; "absent" gives no argument at all.
inline bridge::RawArg arg(std::string_view json_text) {
  if (json_text == "absent") return std::nullopt;
  auto value = base::parse_json(json_text);
  EXPECT_TRUE(value.has_value()) << json_text;
  if (!value || value->is_null()) return std::nullopt;
  return *value;
}

}  // namespace corvane::testing
