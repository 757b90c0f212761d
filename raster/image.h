// The images the raster encoders take: a grey image as rendered (8-bit
// luminance, 0 black, 255 white) and its 1-bit form, the printer's dots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corvane::raster {

// The sizes a printer job may have, in dots: the widest label printers are
// 4096 dots across; 32000 rows is 4 m of receipt at 203 dpi, far beyond any
// real receipt, so a runaway page is refused rather than printed.
inline constexpr int min_width = 8;
inline constexpr int max_width = 4096;
inline constexpr int min_height = 1;
inline constexpr int max_height = 32000;

// Whether `width` x `height` is in bounds; the error names the bounds.
std::expected<void, std::string> check_size(int width, int height);

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luminance;  // row by row, 0 = black, 255 = white

  std::uint8_t at(int x, int y) const {
    return luminance[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

// Whether the image's size is in bounds and agrees with its bytes.
std::expected<void, std::string> check_grey_image(const GreyImage& image);

// A grey image from its luminance bytes (width * height of them).
std::expected<GreyImage, std::string> make_grey_image(int width, int height, std::vector<std::uint8_t> luminance);

// A grey image from sRGB pixels with straight (not premultiplied) alpha, 4
// bytes each: composited over white paper and reduced to the luminance an
// eye sees (Rec. 709 weights in linear light), coded back to sRGB so a mid
// grey stays mid.
std::expected<GreyImage, std::string> grey_from_rgba(int width, int height, std::span<const std::uint8_t> rgba);

// 1-bit dots: bit 1 is a black dot. Each row is packed MSB-first (the
// leftmost dot is the most significant bit) and padded to whole bytes with
// white (0) bits, the layout ESC/POS and ZPL both take as is.
class Bitmap {
 public:
  // An all-white bitmap of a size in bounds.
  static std::expected<Bitmap, std::string> white(int width, int height);
  // A bitmap from rows already packed as above (bytes_per_row() * height
  // bytes); padding bits set in them are cleared.
  static std::expected<Bitmap, std::string> from_rows(int width, int height, std::span<const std::uint8_t> packed);

  int width() const { return width_; }
  int height() const { return height_; }
  int bytes_per_row() const { return (width_ + 7) / 8; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::span<const std::uint8_t> row(int y) const {
    return std::span(bytes_).subspan(static_cast<std::size_t>(y) * static_cast<std::size_t>(bytes_per_row()),
                                     static_cast<std::size_t>(bytes_per_row()));
  }
  std::span<std::uint8_t> row(int y) {
    return std::span(bytes_).subspan(static_cast<std::size_t>(y) * static_cast<std::size_t>(bytes_per_row()),
                                     static_cast<std::size_t>(bytes_per_row()));
  }

  bool black(int x, int y) const { return (row(y)[static_cast<std::size_t>(x / 8)] & mask(x)) != 0; }
  void set_black(int x, int y, bool is_black = true) {
    auto& byte = row(y)[static_cast<std::size_t>(x / 8)];
    byte = static_cast<std::uint8_t>(is_black ? byte | mask(x) : byte & ~mask(x));
  }
  bool operator==(const Bitmap&) const = default;

 private:
  Bitmap(int width, int height)
      : width_(width),
        height_(height),
        bytes_(static_cast<std::size_t>(bytes_per_row()) * static_cast<std::size_t>(height)) {}
  void clear_padding();
  static std::uint8_t mask(int x) { return static_cast<std::uint8_t>(0x80U >> (x % 8)); }

  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

// The bitmap on a label `label_rows` dots high: a shorter image gets white
// rows below it, a longer one loses the rows past the label's end.
std::expected<Bitmap, std::string> fit_to_label(const Bitmap& image, int label_rows);

}  // namespace corvane::raster
