// A printer stream from anywhere, read as ESC/POS and as ZPL: either an
// error or images within the size bounds, and every image read back
// encodes to a stream that reads back to the same dots.
#include <span>

#include "fuzz_support.h"
#include "raster/escpos.h"
#include "raster/zpl.h"

namespace {

using namespace corvane;

void expect_in_bounds(const raster::Bitmap& image) {
  fuzz::expect(image.width() >= raster::min_width && image.width() <= raster::max_width &&
                   image.height() >= raster::min_height && image.height() <= raster::max_height,
               "a decoded image is within the size bounds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);

  if (const auto jobs = raster::decode_escpos(stream)) {
    for (const auto& job : *jobs) {
      fuzz::expect(job.image.has_value() == (job.bands > 0), "a job has an image exactly when it had bands");
      if (!job.image) continue;
      expect_in_bounds(*job.image);
      fuzz::expect(job.image->width() % 8 == 0, "ESC/POS widths are whole bytes");
      const auto again = raster::decode_escpos(raster::encode_escpos(*job.image, {.cut = job.cut}));
      fuzz::expect(again && again->size() == 1 && again->front().image == job.image,
                   "the image encodes back to itself");
    }
  } else {
    fuzz::expect(jobs.error().starts_with("offset "), "an ESC/POS error names the offset");
  }

  if (const auto labels = raster::decode_zpl(fuzz::as_text(data, size))) {
    for (const auto& label : *labels) {
      fuzz::expect(label.image.has_value() == (label.fields > 0), "a label has an image exactly when it had fields");
      if (!label.image) continue;
      expect_in_bounds(*label.image);
      const auto encoded = raster::encode_zpl(*label.image, {});
      const auto again = raster::decode_zpl(fuzz::as_text(encoded.data(), encoded.size()));
      fuzz::expect(again && again->size() == 1 && again->front().image == label.image,
                   "the label's image encodes back to itself");
    }
  } else {
    fuzz::expect(labels.error().starts_with("offset "), "a ZPL error names the offset");
  }
  return 0;
}
