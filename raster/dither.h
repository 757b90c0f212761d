// Grey to dots. "threshold" keeps text crisp: each pixel darker than the
// midpoint is a dot. "diffusion" (Floyd–Steinberg error diffusion) is for
// photographs: each pixel's rounding error is passed on to its neighbours
// so an area's share of dots follows its grey level.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "raster/image.h"

namespace corvane::raster {

enum class Dither { threshold, diffusion };

// "threshold" or "diffusion"; nothing for any other name.
std::optional<Dither> dither_named(std::string_view name);

// Refuses an image whose size is out of bounds or disagrees with its bytes.
std::expected<Bitmap, std::string> dither(const GreyImage& image, Dither method = Dither::threshold);

}  // namespace corvane::raster
