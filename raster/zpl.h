// ZPL, the label printers' language: per copy one label,
// `^XA^PW{dots}^LL{rows}` and the image as `^GFA` graphic fields in Zebra's
// compressed ASCII hex, and the decoder that reads such labels back (tests,
// and the demo's virtual printer).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "raster/image.h"
#include "raster/printer_language.h"

namespace corvane::raster {

// The most bytes one ^GF field may hold: its byte counts take 1 to 99999
// ("out-of-range values are set to the nearest limit", ZPL II Programming
// Guide, ^GF). A larger image is sent as fields one under another.
inline constexpr int zpl_max_field_bytes = 99999;

std::vector<std::uint8_t> encode_zpl(const Bitmap& image, const JobOptions& options);

struct ZplLabel {
  int print_width = 0;   // ^PW, 0 when absent
  int label_length = 0;  // ^LL, 0 when absent
  // The ^GFA fields stacked, ^PW dots wide when the fields' rows cover
  // exactly that (else their whole bytes); nothing when the label had none.
  std::optional<Bitmap> image;
  int fields = 0;
};

// Reads labels of the commands above (^XA ^XZ ^PW ^LL ^FO ^GFA ^FS, and no
// others), each ^GFA at x 0 directly under the one before. Anything else,
// truncated or miscounted data, or sizes past the bounds, is an error
// naming the offset.
std::expected<std::vector<ZplLabel>, std::string> decode_zpl(std::string_view stream);

}  // namespace corvane::raster
