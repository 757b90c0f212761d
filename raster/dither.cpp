#include "raster/dither.h"

#include <algorithm>
#include <vector>

namespace corvane::raster {
namespace {

// Darker than this is a dot: the midpoint of the 8-bit scale, so anti-aliased
// text edges split evenly between dot and paper.
constexpr int midpoint = 128;

void threshold(const GreyImage& image, Bitmap& dots) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.at(x, y) < midpoint) dots.set_black(x, y);
    }
  }
}

// Floyd–Steinberg with the weights 7/16 ahead, 3/16, 5/16, 1/16 on the next
// row, walking alternate rows in alternate directions (serpentine) so the
// error does not pile up into diagonal "worms". Errors are kept in 16ths so
// the arithmetic is exact integers; pure black and pure white have no error
// and come out untouched.
void diffuse(const GreyImage& image, Bitmap& dots) {
  const auto width = static_cast<std::size_t>(image.width);
  // One cell of margin on each side so neighbours never need a bounds check.
  std::vector<int> this_row(width + 2), next_row(width + 2);
  for (int y = 0; y < image.height; ++y) {
    const bool left_to_right = y % 2 == 0;
    const int step = left_to_right ? 1 : -1;
    for (int i = 0; i < image.width; ++i) {
      const int x = left_to_right ? i : image.width - 1 - i;
      const auto cell = static_cast<std::size_t>(x + 1);
      const int value = image.at(x, y) * 16 + this_row[cell];
      const bool is_black = value < midpoint * 16;
      if (is_black) dots.set_black(x, y);
      const int error = value - (is_black ? 0 : 255 * 16);
      const auto ahead = static_cast<std::size_t>(x + 1 + step);
      const auto behind = static_cast<std::size_t>(x + 1 - step);
      this_row[ahead] += error * 7 / 16;
      next_row[behind] += error * 3 / 16;
      next_row[cell] += error * 5 / 16;
      next_row[ahead] += error - error * 7 / 16 - error * 3 / 16 - error * 5 / 16;
    }
    this_row.swap(next_row);
    std::fill(next_row.begin(), next_row.end(), 0);
  }
}

}  // namespace

std::optional<Dither> dither_named(std::string_view name) {
  if (name == "threshold") return Dither::threshold;
  if (name == "diffusion") return Dither::diffusion;
  return std::nullopt;
}

std::expected<Bitmap, std::string> dither(const GreyImage& image, Dither method) {
  if (auto checked = check_grey_image(image); !checked) return std::unexpected(checked.error());
  auto dots = Bitmap::white(image.width, image.height);
  if (!dots) return dots;
  if (method == Dither::threshold) {
    threshold(image, *dots);
  } else {
    diffuse(image, *dots);
  }
  return dots;
}

}  // namespace corvane::raster
