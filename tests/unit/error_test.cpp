/*
 * Pins down how system failures become the bridge's own errors. A number from errno or Windows is
 * first mapped to an IoKind, code_for() then reduces that kind to one of six ErrorCodes, and
 * error_from_io() puts a label in front of the system's text. The Windows mapping takes a plain
 * number, so its test needs no real failure and no platform check.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "bridge/error.h"

namespace corvane::bridge {
namespace {

TEST(Error, CodeNamesInIndexOrder) {
  // The index is the enum's numeric value, so reordering the codes fails here. These names are
  // also the `code` that to_json() writes.
  const char* names[] = {"no_device", "offline", "refused", "cancelled", "unsupported", "failed"};
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(code_name(static_cast<ErrorCode>(i)), names[i]);
}

TEST(Error, JsonFormIsCodeThenMessage) {
  const auto json = to_json(Error{"the printer is unavailable", ErrorCode::offline});
  EXPECT_EQ(base::to_json_text(json), R"({"code":"offline","message":"the printer is unavailable"})");
}

TEST(Error, FromIoLabelsAndClassifies) {
  // The label, a colon and the unchanged system text form the message, while the kind decides the
  // code.
  const auto error = error_from_io("connect 10.0.0.5:9100", base::IoError{base::IoKind::connection_refused, "refused (os error 111)"});
  EXPECT_EQ(error, (Error{"connect 10.0.0.5:9100: refused (os error 111)", ErrorCode::offline}));
  EXPECT_EQ(error_from_io("write COM3", base::write_zero_error()),
            (Error{"write COM3: failed to write whole buffer", ErrorCode::failed}));
}

TEST(Error, ErrnoKinds) {
  // EAGAIN counts as offline, like a timeout, while a busy device (EBUSY) is a plain failure.
  const std::pair<int, ErrorCode> cases[] = {
      {ENOENT, ErrorCode::no_device},      {EACCES, ErrorCode::refused},       {EPERM, ErrorCode::refused},
      {ECONNREFUSED, ErrorCode::offline},  {ECONNRESET, ErrorCode::offline},   {ECONNABORTED, ErrorCode::offline},
      {ENOTCONN, ErrorCode::offline},      {EHOSTUNREACH, ErrorCode::offline}, {ENETUNREACH, ErrorCode::offline},
      {ENETDOWN, ErrorCode::offline},      {EADDRNOTAVAIL, ErrorCode::offline}, {EPIPE, ErrorCode::offline},
      {ETIMEDOUT, ErrorCode::offline},     {EAGAIN, ErrorCode::offline},       {ENOSYS, ErrorCode::unsupported},
      {EADDRINUSE, ErrorCode::failed},     {EEXIST, ErrorCode::failed},        {EINVAL, ErrorCode::failed},
      {EBUSY, ErrorCode::failed},          {EIO, ErrorCode::failed},           {EMFILE, ErrorCode::failed},
  };
  for (const auto& [number, code] : cases) {
    SCOPED_TRACE(number);
    EXPECT_EQ(code_for(base::io_kind_from_errno(number)), code);
  }
}

TEST(Error, WindowsNumberTable) {
  // The sets share no number, so the order of the rows has no effect on the sweep below.
  const std::pair<std::set<std::uint32_t>, ErrorCode> table[] = {
      {{2, 3, 15, 53, 67}, ErrorCode::no_device},
      {{5, 10013}, ErrorCode::refused},
      {{10061, 10054, 10053, 10057, 1232, 10065, 1231, 10051, 10050, 10049, 109, 232, 10058, 10035, 121, 258, 594,
        995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805, 15402, 15403},
       ErrorCode::offline},
      {{120}, ErrorCode::unsupported},
  };
  // Sweeps listed and unlisted numbers alike, so one that wrongly gains a meaning is caught too.
  // ASSERT stops at the first mismatch instead of printing thousands.
  for (std::uint32_t number = 0; number < 20000; ++number) {
    ErrorCode expected = ErrorCode::failed;
    for (const auto& [numbers, code] : table) {
      if (numbers.contains(number)) expected = code;
    }
    ASSERT_EQ(code_for(base::io_kind_from_windows_error(number)), expected) << number;
  }
  // The sweep cannot tell apart kinds that share a code: 10061 and 10054 both give offline. These
  // rows check the kind itself.
  const std::pair<std::uint32_t, base::IoKind> kinds[] = {
      {10061, base::IoKind::connection_refused}, {10054, base::IoKind::connection_reset},  {10053, base::IoKind::connection_aborted},
      {10057, base::IoKind::not_connected},      {1232, base::IoKind::host_unreachable},   {10051, base::IoKind::network_unreachable},
      {10050, base::IoKind::network_down},       {10049, base::IoKind::address_not_available}, {232, base::IoKind::broken_pipe},
      {10035, base::IoKind::would_block},        {258, base::IoKind::timed_out},           {10048, base::IoKind::address_in_use},
      {80, base::IoKind::already_exists},        {183, base::IoKind::already_exists},      {87, base::IoKind::invalid_input},
      {131, base::IoKind::invalid_input},        {10022, base::IoKind::invalid_input},     {4, base::IoKind::too_many_open_files},
      {10024, base::IoKind::too_many_open_files}, {8, base::IoKind::out_of_memory},        {14, base::IoKind::out_of_memory},
      {1117, base::IoKind::io_error},            {1, base::IoKind::uncategorized},
  };
  for (const auto& [number, kind] : kinds) EXPECT_EQ(base::io_kind_from_windows_error(number), kind) << number;
}

TEST(Error, OsErrorCarriesSystemMessageAndNumber) {
  // 2 is "not found" both as errno and as a Windows error number.
  const auto error = base::os_error(2);
  EXPECT_EQ(error.kind, base::IoKind::not_found);
  EXPECT_TRUE(error.text.ends_with(" (os error 2)")) << error.text;
  // Longer than the suffix alone, so the system did supply a text.
  EXPECT_GT(error.text.size(), std::string_view(" (os error 2)").size());
  // Messages from Windows normally end in a line break, which must not reach the error text.
  EXPECT_EQ(error.text.find('\n'), std::string::npos);
  EXPECT_EQ(error_from_io("print folder", error).code, ErrorCode::no_device);
}

}  // namespace
}  // namespace corvane::bridge
