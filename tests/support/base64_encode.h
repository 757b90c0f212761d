// Standard padded base64 of text, for tests that write what the bridge and
// the updater read (print data, minisign files).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace corvane::test_support {

inline std::string base64(std::string_view bytes) {
  return base::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace corvane::test_support
