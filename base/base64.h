// Strict standard-alphabet base64 for print data sent by the panel, and
// padded base64 for the bytes a device answers with.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// Decodes unpadded base64 (RFC 4648 section 4 alphabet). Non-zero unused bits
// in the last symbol are refused, so every byte string has one encoding.
// Padding is the caller's to strip: an "=" here is an invalid symbol. The
// error is "Invalid symbol {byte}, offset {offset}.", "Invalid last symbol
// {byte}, offset {offset}." or "Invalid input length: {n}".
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_unpadded(std::string_view text);

// Decodes base64 as people and encoders write it: ASCII white space (space,
// tab, line feed, form feed, carriage return; not vertical tab) anywhere is
// ignored, and so is the whole run of "=" at the end. What remains must pass
// decode_base64_unpadded; its error is returned, offsets counted in what remains.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_text(std::string_view text);

// Padded base64 in the same alphabet, with no white space: what both decoders
// above read back as `bytes`.
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace corvane::base
