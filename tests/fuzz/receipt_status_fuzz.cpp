// A receipt printer's answers to the four status requests, as bytes from the
// wire: any four bytes decode to a status or to a `failed` that names the
// request and shows the byte in hex only.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "bridge/receipt_status.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  // Each run decodes every four bytes of the input, as consecutive polls would.
  for (std::size_t at = 0; at + 4 <= size; at += 4) {
    const std::span<const std::uint8_t, 4> answers(data + at, 4);
    const bool all_status_bytes =
        std::ranges::all_of(answers, [](std::uint8_t answer) { return (answer & 0x93) == 0x12; });
    const auto status = bridge::decode_receipt_status(answers);
    fuzz::expect(status.has_value() == all_status_bytes, "exactly the answers with their fixed bits decode");
    if (!status) {
      const auto& message = status.error().message;
      fuzz::expect(status.error().code == bridge::ErrorCode::failed, "an answer that is no status byte fails");
      fuzz::expect(message.starts_with("the answer to DLE EOT "), "the message names the request");
      fuzz::expect(std::ranges::all_of(message, [](char c) { return c >= 0x20 && c < 0x7F; }),
                   "the message is printable ASCII, never the device's raw bytes");
      continue;
    }
    const auto json = bridge::to_json(*status);
    fuzz::expect(json.size() == 6, "a status has its six members");
    const auto& error = json["error"];
    fuzz::expect(error.is_null() || error == "mechanical" || error == "autocutter" || error == "unrecoverable" ||
                     error == "auto-recoverable",
                 "the error is null or one of four names");
    // The undefined bits 5 and 6 of the printer status change nothing.
    std::array<std::uint8_t, 4> other = {static_cast<std::uint8_t>(answers[0] ^ 0x60), answers[1], answers[2],
                                         answers[3]};
    fuzz::expect(bridge::decode_receipt_status(other) == status, "undefined bits are ignored");
  }
  return 0;
}
