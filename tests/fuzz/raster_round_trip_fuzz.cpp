// A small image and job options chosen by the input, dithered and encoded in
// each printer language: the stream always reads back to the same dots, one
// job or label per copy, with the cut asked for.
#include <algorithm>
#include <vector>

#include "fuzz_support.h"
#include "raster/dither.h"
#include "raster/escpos.h"
#include "raster/zpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  if (size < 5) return 0;
  // Header: width (2 bytes), height (2 bytes), flags; then the pixels, repeated to fill the image.
  const int width = raster::min_width + (data[0] | data[1] << 8) % 313;
  const int height = raster::min_height + (data[2] | data[3] << 8) % 600;  // past two ESC/POS bands
  const std::uint8_t flags = data[4];
  const std::span<const std::uint8_t> pixels(data + 5, size - 5);

  const auto method = (flags & 1) ? raster::Dither::diffusion : raster::Dither::threshold;
  constexpr raster::Cut cuts[] = {raster::Cut::partial, raster::Cut::full, raster::Cut::none, raster::Cut::partial};
  const raster::JobOptions options{.cut = cuts[(flags >> 1) & 3], .copies = 1 + (flags >> 3) % 3};
  const bool as_rgba = (flags & 0x20) != 0;

  const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * (as_rgba ? 4 : 1);
  std::vector<std::uint8_t> values(count, 0xFF);
  for (std::size_t i = 0; i < count && !pixels.empty(); ++i) values[i] = pixels[i % pixels.size()];
  const auto grey = as_rgba ? raster::grey_from_rgba(width, height, values)
                            : raster::make_grey_image(width, height, std::move(values));
  fuzz::expect(grey.has_value(), "an image in bounds is taken");
  const auto dots = raster::dither(*grey, method);
  fuzz::expect(dots.has_value(), "an image in bounds dithers");

  const auto escpos = raster::encode("escpos", *dots, options);
  fuzz::expect(escpos.has_value(), "ESC/POS encodes");
  const auto jobs = raster::decode_escpos(*escpos);
  fuzz::expect(jobs && jobs->size() == static_cast<std::size_t>(options.copies), "one ESC/POS job per copy");
  for (const auto& job : *jobs) {
    fuzz::expect(job.image && job.image->height() == height && job.image->width() == dots->bytes_per_row() * 8 &&
                     std::ranges::equal(job.image->bytes(), dots->bytes()),
                 "the ESC/POS job holds the dots");
    fuzz::expect(job.cut == options.cut, "the ESC/POS job ends in the cut asked for");
  }

  const auto zpl = raster::encode("zpl", *dots, options);
  fuzz::expect(zpl.has_value(), "ZPL encodes");
  const auto labels = raster::decode_zpl(fuzz::as_text(zpl->data(), zpl->size()));
  fuzz::expect(labels && labels->size() == static_cast<std::size_t>(options.copies), "one ZPL label per copy");
  for (const auto& label : *labels) {
    fuzz::expect(label.image == *dots && label.print_width == width && label.label_length == height,
                 "the ZPL label holds the dots");
  }
  return 0;
}
