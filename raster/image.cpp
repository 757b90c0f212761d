#include "raster/image.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace corvane::raster {
namespace {

std::size_t pixel_count(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// sRGB code value to linear light, 0..1 (the sRGB transfer function).
double srgb_to_linear(double code) { return code <= 0.04045 ? code / 12.92 : std::pow((code + 0.055) / 1.055, 2.4); }

const std::array<double, 256>& linear_of_code() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> values{};
    for (std::size_t code = 0; code < values.size(); ++code)
      values[code] = srgb_to_linear(static_cast<double>(code) / 255.0);
    return values;
  }();
  return table;
}

// The sRGB code whose linear light is nearest `linear`.
std::uint8_t code_of_linear(double linear) {
  const auto& table = linear_of_code();
  const auto above = std::lower_bound(table.begin(), table.end(), linear);
  if (above == table.begin()) return 0;
  if (above == table.end()) return 255;
  const auto below = above - 1;
  const auto nearest = (linear - *below) <= (*above - linear) ? below : above;
  return static_cast<std::uint8_t>(nearest - table.begin());
}

}  // namespace

std::expected<void, std::string> check_size(int width, int height) {
  if (width < min_width || width > max_width || height < min_height || height > max_height) {
    return std::unexpected(fmt::format("an image must be {} to {} dots wide and {} to {} rows high, got {} x {}",
                                       min_width, max_width, min_height, max_height, width, height));
  }
  return {};
}

std::expected<void, std::string> check_grey_image(const GreyImage& image) {
  if (auto size = check_size(image.width, image.height); !size) return size;
  if (image.luminance.size() != pixel_count(image.width, image.height)) {
    return std::unexpected(fmt::format("a {} x {} grey image has {} bytes, got {}", image.width, image.height,
                                       pixel_count(image.width, image.height), image.luminance.size()));
  }
  return {};
}

std::expected<GreyImage, std::string> make_grey_image(int width, int height, std::vector<std::uint8_t> luminance) {
  GreyImage image{width, height, std::move(luminance)};
  if (auto checked = check_grey_image(image); !checked) return std::unexpected(checked.error());
  return image;
}

std::expected<GreyImage, std::string> grey_from_rgba(int width, int height, std::span<const std::uint8_t> rgba) {
  if (auto size = check_size(width, height); !size) return std::unexpected(size.error());
  if (rgba.size() != pixel_count(width, height) * 4) {
    return std::unexpected(fmt::format("a {} x {} RGBA image has {} bytes, got {}", width, height,
                                       pixel_count(width, height) * 4, rgba.size()));
  }
  const auto& linear = linear_of_code();
  std::vector<std::uint8_t> luminance(pixel_count(width, height));
  for (std::size_t i = 0; i < luminance.size(); ++i) {
    const auto* pixel = rgba.data() + i * 4;
    const double seen = 0.2126 * linear[pixel[0]] + 0.7152 * linear[pixel[1]] + 0.0722 * linear[pixel[2]];
    // Over white paper: what the pixel does not cover is white (linear 1).
    const double alpha = pixel[3] / 255.0;
    luminance[i] = code_of_linear(seen * alpha + (1.0 - alpha));
  }
  return GreyImage{width, height, std::move(luminance)};
}

std::expected<Bitmap, std::string> Bitmap::white(int width, int height) {
  if (auto size = check_size(width, height); !size) return std::unexpected(size.error());
  return Bitmap(width, height);
}

std::expected<Bitmap, std::string> Bitmap::from_rows(int width, int height, std::span<const std::uint8_t> packed) {
  auto bitmap = white(width, height);
  if (!bitmap) return bitmap;
  if (packed.size() != bitmap->bytes_.size()) {
    return std::unexpected(
        fmt::format("a {} x {} bitmap has {} bytes, got {}", width, height, bitmap->bytes_.size(), packed.size()));
  }
  std::ranges::copy(packed, bitmap->bytes_.begin());
  bitmap->clear_padding();
  return bitmap;
}

void Bitmap::clear_padding() {
  if (width_ % 8 == 0) return;
  const auto keep = static_cast<std::uint8_t>(0xFFU << (8 - width_ % 8));
  for (int y = 0; y < height_; ++y) row(y).back() &= keep;
}

std::expected<Bitmap, std::string> fit_to_label(const Bitmap& image, int label_rows) {
  auto label = Bitmap::white(image.width(), label_rows);
  if (!label) return std::unexpected(fmt::format("label height: {}", label.error()));
  const int kept = std::min(image.height(), label_rows);
  for (int y = 0; y < kept; ++y) std::ranges::copy(image.row(y), label->row(y).begin());
  return label;
}

}  // namespace corvane::raster
