// ESC/POS, the receipt printers' language: the image as `GS v 0` raster
// bands between `ESC @` and the cut, and the decoder that reads such a
// stream back (tests, and the demo's virtual printer).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raster/image.h"
#include "raster/printer_language.h"

namespace corvane::raster {

// Rows per `GS v 0` command. Cheap printers bound one raster image's height
// (some at 343 rows, as their command references say) and buffer a whole
// command before printing it; 256 rows stays under every such bound seen,
// keeps yH at 0 or 1, and is 16 KiB of data at 512 dots (80 mm paper).
inline constexpr int escpos_band_rows = 256;
// Lines fed after the image (`ESC d`) so its last dots clear the print head
// and, without a cut, reach the tear bar.
inline constexpr int escpos_feed_lines = 3;

std::vector<std::uint8_t> encode_escpos(const Bitmap& image, const JobOptions& options);

// One job as a printer sees it: from `ESC @` (or the stream's start, or the
// last cut) to the cut or the next `ESC @`.
struct EscposJob {
  // The `GS v 0` bands joined; ESC/POS knows widths in bytes only, so the
  // width is a multiple of 8. Nothing when the job had no image.
  std::optional<Bitmap> image;
  int bands = 0;
  int feed_lines = 0;   // `ESC d n` and LF together
  Cut cut = Cut::none;  // the `GS V` that ended the job, if any
};

// Reads a stream of the commands above (and no others); anything else,
// a truncated command, bands of different widths or an image past the size
// bounds is an error naming the offset.
std::expected<std::vector<EscposJob>, std::string> decode_escpos(std::span<const std::uint8_t> stream);

}  // namespace corvane::raster
