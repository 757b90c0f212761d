#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster/dither.h"
#include "raster/escpos.h"
#include "raster/image.h"
#include "raster/printer_language.h"
#include "raster/zpl.h"

namespace corvane::raster {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bitmap bitmap_of(int width, const std::vector<Bytes>& rows) {
  Bytes packed;
  for (const auto& row : rows) packed.insert(packed.end(), row.begin(), row.end());
  return Bitmap::from_rows(width, static_cast<int>(rows.size()), packed).value();
}

// Dots with every kind of row the encoders treat apart: noise, a row equal
// to the one above, all black, all white.
Bitmap pattern(int width, int height) {
  auto image = Bitmap::white(width, height).value();
  std::uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1103515245U + 12345U;
      bool black = (state >> 16) & 1;
      if (y % 7 == 3) black = image.black(x, y - 1);
      if (y % 11 == 5) black = true;
      if (y % 13 == 6) black = false;
      image.set_black(x, y, black);
    }
  }
  return image;
}

GreyImage flat(int width, int height, std::uint8_t grey) {
  return make_grey_image(width, height, Bytes(static_cast<std::size_t>(width) * height, grey)).value();
}

double black_share(const Bitmap& dots) {
  int black = 0;
  for (int y = 0; y < dots.height(); ++y)
    for (int x = 0; x < dots.width(); ++x) black += dots.black(x, y);
  return static_cast<double>(black) / (static_cast<double>(dots.width()) * dots.height());
}

TEST(RasterImage, SizesOutOfBoundsAreErrorsThatNameTheBounds) {
  const struct { int width, height; } refused[] = {{7, 1}, {4097, 1}, {8, 0}, {8, 32001}, {-8, 1}, {0, 0}};
  for (const auto& size : refused) {
    SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
    const auto bitmap = Bitmap::white(size.width, size.height);
    ASSERT_FALSE(bitmap);
    EXPECT_NE(bitmap.error().find("8 to 4096 dots wide and 1 to 32000 rows high"), std::string::npos) << bitmap.error();
    EXPECT_FALSE(grey_from_rgba(size.width, size.height, {}));
    EXPECT_FALSE(dither(GreyImage{size.width, size.height, {}}));
  }
  EXPECT_TRUE(Bitmap::white(8, 1));
  EXPECT_TRUE(Bitmap::white(4096, 32000));
}

TEST(RasterImage, BytesThatDisagreeWithTheSizeAreErrors) {
  EXPECT_FALSE(make_grey_image(8, 2, Bytes(15)));
  EXPECT_FALSE(grey_from_rgba(8, 1, Bytes(31)));
  EXPECT_FALSE(dither(GreyImage{8, 2, Bytes(8)}));
  EXPECT_FALSE(Bitmap::from_rows(9, 1, Bytes(1)));
  // Bits past the width are white whatever came in.
  EXPECT_EQ(Bitmap::from_rows(9, 1, Bytes{0xFF, 0xFF}).value().row(0)[1], 0x80);
}

TEST(RasterImage, RgbaIsSeenLuminanceOverWhitePaper) {
  const struct {
    std::uint8_t r, g, b, a;
    int grey;
  } cases[] = {
      {255, 255, 255, 255, 255},
      {0, 0, 0, 255, 0},
      // Nothing drawn is paper.
      {0, 0, 0, 0, 255},
      {255, 0, 0, 0, 255},
      // sRGB grey stays its code value.
      {128, 128, 128, 255, 128},
      // Weights in linear light: green looks far lighter than red, red than blue.
      {255, 0, 0, 255, 127},
      {0, 255, 0, 255, 220},
      {0, 0, 255, 255, 76},
      // Half-covered black over white mixes light, not code values (which would give 127).
      {0, 0, 0, 128, 187},
  };
  for (const auto& pixel : cases) {
    SCOPED_TRACE(testing::Message() << +pixel.r << "," << +pixel.g << "," << +pixel.b << "," << +pixel.a);
    const Bytes rgba = {pixel.r, pixel.g, pixel.b, pixel.a};
    Bytes row;
    for (int i = 0; i < 8; ++i) row.insert(row.end(), rgba.begin(), rgba.end());
    const auto grey = grey_from_rgba(8, 1, row).value();
    EXPECT_NEAR(grey.at(0, 0), pixel.grey, 1);
    EXPECT_EQ(grey.at(7, 0), grey.at(0, 0));
  }
}

TEST(RasterDither, ThresholdSplitsAGradientAtTheMidpoint) {
  Bytes gradient;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 256; ++x) gradient.push_back(static_cast<std::uint8_t>(x));
  const auto dots = dither(make_grey_image(256, 2, gradient).value()).value();
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 256; ++x) EXPECT_EQ(dots.black(x, y), x < 128) << x << "," << y;
  EXPECT_EQ(dither_named("threshold"), Dither::threshold);
  EXPECT_EQ(dither_named("diffusion"), Dither::diffusion);
  EXPECT_FALSE(dither_named("Diffusion"));
}

// The share of side-by-side and of one-above-the-other dot pairs that differ.
struct Spread {
  double across, down;
};
Spread spread(const Bitmap& dots) {
  int across = 0, down = 0;
  for (int y = 0; y < dots.height(); ++y) {
    for (int x = 0; x < dots.width(); ++x) {
      if (x > 0) across += dots.black(x, y) != dots.black(x - 1, y);
      if (y > 0) down += dots.black(x, y) != dots.black(x, y - 1);
    }
  }
  return {static_cast<double>(across) / ((dots.width() - 1.0) * dots.height()),
          static_cast<double>(down) / (dots.width() * (dots.height() - 1.0))};
}

TEST(RasterDither, DiffusionKeepsTheGreyLevelOfAnAreaWithDotsSpreadEvenly) {
  const struct {
    std::uint8_t grey;
    double black;
    // At least this share of neighbouring pairs differ: 50% grey is close to
    // a checkerboard; at 25% and 75% the minority dots stand alone (each
    // makes two changes, 2 x 0.25), none clumped together.
    double changes;
  } cases[] = {{128, 0.498, 0.95}, {64, 0.749, 0.48}, {191, 0.251, 0.48}};
  for (const auto& area : cases) {
    SCOPED_TRACE(+area.grey);
    // 203 wide: rows end mid-byte, and the serpentine walk turns on both sides.
    const auto dots = dither(flat(203, 160, area.grey), Dither::diffusion).value();
    EXPECT_NEAR(black_share(dots), area.black, 0.02);
    EXPECT_GE(spread(dots).across, area.changes);
    EXPECT_GE(spread(dots).down, area.changes);
    // The padding stays white.
    for (int y = 0; y < dots.height(); ++y) EXPECT_EQ(dots.row(y).back() & 0x1F, 0);
  }
  // Pure black and white are left exactly as they are, dot for dot.
  EXPECT_EQ(black_share(dither(flat(203, 160, 0), Dither::diffusion).value()), 1.0);
  EXPECT_EQ(black_share(dither(flat(203, 160, 255), Dither::diffusion).value()), 0.0);
}

TEST(RasterLabel, ShorterImagesArePaddedWithWhiteAndLongerOnesCut) {
  const auto image = pattern(30, 10);
  const auto longer = fit_to_label(image, 14).value();
  ASSERT_EQ(longer.height(), 14);
  ASSERT_EQ(longer.width(), 30);
  for (int y = 0; y < 14; ++y) {
    for (int x = 0; x < 30; ++x) EXPECT_EQ(longer.black(x, y), y < 10 && image.black(x, y)) << x << "," << y;
  }
  const auto shorter = fit_to_label(image, 4).value();
  ASSERT_EQ(shorter.height(), 4);
  for (int y = 0; y < 4; ++y) EXPECT_TRUE(std::ranges::equal(shorter.row(y), image.row(y)));
  EXPECT_EQ(fit_to_label(image, 10).value(), image);
  for (const int rows : {0, 32001}) {
    const auto refused = fit_to_label(image, rows);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("label height"), std::string::npos);
  }
}

TEST(RasterEncode, LanguagesAreRowsOfOneTableAndOptionsAreChecked) {
  std::vector<std::string_view> names;
  for (const auto& language : printer_languages()) names.emplace_back(language.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"escpos", "zpl"}));
  const auto image = pattern(8, 1);
  const auto unknown = encode("tspl", image);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("\"escpos\", \"zpl\""), std::string::npos) << unknown.error();
  for (const int copies : {0, 100, -1}) {
    const auto refused = encode("escpos", image, {.copies = copies});
    ASSERT_FALSE(refused) << copies;
    EXPECT_NE(refused.error().find("1 to 99"), std::string::npos);
  }
  EXPECT_TRUE(encode("zpl", image, {.copies = 99}));
  EXPECT_FALSE(encode("escpos", image, {.cut = static_cast<Cut>(7)}));
  EXPECT_EQ(cut_named("partial"), Cut::partial);
  EXPECT_EQ(cut_named("full"), Cut::full);
  EXPECT_EQ(cut_named("none"), Cut::none);
  EXPECT_FALSE(cut_named("half"));
}

// 10 dots wide: the second byte of each row has 6 padding bits.
const Bitmap tiny = bitmap_of(10, {{0x80, 0x40}, {0xFF, 0xC0}});

TEST(RasterEncode, EscposBytesOfATinyImage) {
  const Bytes job_start = {0x1B, 0x40,                                      // ESC @
                           0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00,  // GS v 0, 2 bytes x 2 rows
                           0x80, 0x40, 0xFF, 0xC0,                          // the dots
                           0x1B, 0x64, 0x03};                               // ESC d 3
  const struct {
    Cut cut;
    Bytes tail;
  } cases[] = {
      {Cut::partial, {0x1D, 0x56, 0x42, 0x00}},
      {Cut::full, {0x1D, 0x56, 0x41, 0x00}},
      {Cut::none, {}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(to_string(each.cut));
    Bytes job = job_start;
    job.insert(job.end(), each.tail.begin(), each.tail.end());
    EXPECT_EQ(encode("escpos", tiny, {.cut = each.cut}).value(), job);
    Bytes twice = job;
    twice.insert(twice.end(), job.begin(), job.end());
    EXPECT_EQ(encode("escpos", tiny, {.cut = each.cut, .copies = 2}).value(), twice);
  }
}

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(RasterEncode, ZplBytesOfSmallImages) {
  const Bytes white(8, 0x00);
  const Bytes ends_black = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes long_run(25, 0x55);
  long_run.back() = 0x5A;
  const struct {
    const char* name;
    Bitmap image;
    const char* expected;
  } cases[] = {
      {"tiny", tiny, "^XA^PW10^LL2^FO0,0^GFA,4,4,2,8040FFC0^FS^XZ"},
      // A white row is ',', the same row again ':', a black tail '!', six 0s "L0".
      {"fills", bitmap_of(64, {white, white, ends_black}), "^XA^PW64^LL3^FO0,0^GFA,24,24,8,,:L0!^FS^XZ"},
      // 49 fives: 40 ('h') and 9 ('O').
      {"long run", bitmap_of(200, {long_run}), "^XA^PW200^LL1^FO0,0^GFA,25,25,25,hO5A^FS^XZ"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(as_text(encode("zpl", each.image).value()), each.expected);
    EXPECT_EQ(as_text(encode("zpl", each.image, {.cut = Cut::full, .copies = 2}).value()),
              std::string(each.expected) + each.expected);
  }
}

TEST(RasterRoundTrip, DecodedDotsAreTheEncodedOnes) {
  const struct {
    int width, height;
    JobOptions options;
  } cases[] = {
      {8, 1, {}},
      {13, 1, {}},
      {384, 255, {}},
      {384, 256, {}},
      {384, 257, {.cut = Cut::full}},
      {100, 513, {.cut = Cut::none}},
      {576, 600, {.cut = Cut::full, .copies = 3}},
      {203, 40, {.copies = 99}},
      // Past one ZPL field's 99999 bytes: three fields one under another.
      {4096, 400, {}},
  };
  for (const auto& shape : cases) {
    SCOPED_TRACE(testing::Message() << shape.width << " x " << shape.height << " cut " << to_string(shape.options.cut)
                                    << " copies " << shape.options.copies);
    const auto image = pattern(shape.width, shape.height);

    const auto jobs = decode_escpos(encode("escpos", image, shape.options).value());
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), static_cast<std::size_t>(shape.options.copies));
    for (const auto& job : *jobs) {
      ASSERT_TRUE(job.image);
      // ESC/POS knows whole bytes only: the padding comes back as white dots.
      EXPECT_EQ(job.image->width(), image.bytes_per_row() * 8);
      EXPECT_EQ(job.image->height(), image.height());
      EXPECT_TRUE(std::ranges::equal(job.image->bytes(), image.bytes()));
      // Bands of at most 256 rows, the most cheap printers take in one command.
      EXPECT_EQ(job.bands, (shape.height + 255) / 256);
      EXPECT_EQ(job.feed_lines, escpos_feed_lines);
      EXPECT_EQ(job.cut, shape.options.cut);
    }

    const auto zpl = encode("zpl", image, shape.options).value();
    const auto labels = decode_zpl(as_text(zpl));
    ASSERT_TRUE(labels) << labels.error();
    ASSERT_EQ(labels->size(), static_cast<std::size_t>(shape.options.copies));
    for (const auto& label : *labels) {
      EXPECT_EQ(label.print_width, shape.width);
      EXPECT_EQ(label.label_length, shape.height);
      ASSERT_TRUE(label.image);
      EXPECT_EQ(*label.image, image);
      EXPECT_EQ(label.fields, (image.bytes_per_row() * shape.height + zpl_max_field_bytes - 1) /
                                  (zpl_max_field_bytes / image.bytes_per_row() * image.bytes_per_row()));
    }
  }
}

TEST(RasterDecode, EscposJobsFeedsAndCuts) {
  const struct {
    const char* name;
    Bytes stream;
    std::vector<std::pair<int, Cut>> jobs;  // feed lines and cut of each
  } cases[] = {
      {"line feeds and ESC d add up", {0x1B, 0x40, 0x0A, 0x0A, 0x1B, 0x64, 0x05}, {{7, Cut::none}}},
      {"function A cuts",
       {0x1B, 0x40, 0x1D, 0x56, 0x00, 0x1B, 0x40, 0x1D, 0x56, 0x31},
       {{0, Cut::full}, {0, Cut::partial}}},
      {"a cut ends a job without ESC @", {0x0A, 0x1D, 0x56, 0x42, 0x05, 0x0A}, {{1, Cut::partial}, {1, Cut::none}}},
      {"ESC @ alone is a job", {0x1B, 0x40, 0x1B, 0x40}, {{0, Cut::none}, {0, Cut::none}}},
      {"nothing", {}, {}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto jobs = decode_escpos(each.stream);
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), each.jobs.size());
    for (std::size_t i = 0; i < jobs->size(); ++i) {
      EXPECT_EQ((*jobs)[i].feed_lines, each.jobs[i].first);
      EXPECT_EQ((*jobs)[i].cut, each.jobs[i].second);
      EXPECT_FALSE((*jobs)[i].image);
    }
  }
}

Bytes band(int width_bytes, int rows, std::uint8_t fill = 0xAA) {
  Bytes command = {0x1D,
                   0x76,
                   0x30,
                   0x00,
                   static_cast<std::uint8_t>(width_bytes & 0xFF),
                   static_cast<std::uint8_t>(width_bytes >> 8),
                   static_cast<std::uint8_t>(rows & 0xFF),
                   static_cast<std::uint8_t>(rows >> 8)};
  command.resize(command.size() + static_cast<std::size_t>(width_bytes) * rows, fill);
  return command;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(RasterDecode, HostileEscposIsAnError) {
  Bytes too_tall = {0x1B, 0x40};
  for (int i = 0; i < 126; ++i) too_tall = joined({too_tall, band(1, 255, 0)});  // 32130 rows
  Bytes short_data = band(2, 2);
  short_data.pop_back();
  const struct {
    const char* name;
    Bytes stream;
    const char* error;
  } cases[] = {
      {"data cut short", short_data, "offset 0: GS v 0 data is cut short"},
      {"header cut short", {0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 0x01}, "offset 2: GS v 0 is cut short"},
      {"ESC alone", {0x1B}, "command is cut short"},
      {"no width", band(0, 1), "out of bounds"},
      {"wider than 4096 dots", band(513, 1), "out of bounds"},
      {"no rows", band(1, 0), "out of bounds"},
      {"scaled", {0x1D, 0x76, 0x30, 0x03, 0x01, 0x00, 0x01, 0x00, 0xFF}, "scale mode 3"},
      {"bands of two widths", joined({band(2, 1), band(3, 1)}), "offset 10: GS v 0 band of 3 bytes after bands of 2"},
      {"taller than 32000 rows", too_tall, "passes 32000 rows"},
      {"text", {'h', 'i'}, "offset 0: byte 0x68 is no command read here"},
      {"other command", {0x1B, 0x61, 0x01}, "command 0x1B 0x61 is not read here"},
      {"other cut", {0x1D, 0x56, 0x61, 0x00}, "GS V mode 0x61"},
      {"function B without its feed", {0x1D, 0x56, 0x41}, "GS V is cut short"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto jobs = decode_escpos(each.stream);
    ASSERT_FALSE(jobs);
    EXPECT_NE(jobs.error().find(each.error), std::string::npos) << jobs.error();
  }
  // Bands of one width in one job are one image; a new job starts afresh.
  const auto two = decode_escpos(joined({band(2, 3, 0x0F), band(2, 1, 0xF0), {0x1B, 0x40}, band(1, 2)})).value();
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[0].image.value(), bitmap_of(16, {{0x0F, 0x0F}, {0x0F, 0x0F}, {0x0F, 0x0F}, {0xF0, 0xF0}}));
  EXPECT_EQ(two[1].image.value(), bitmap_of(8, {{0xAA}, {0xAA}}));
}

// A stream may stand for more than any print run; the decoders stop at
// bounds instead of growing without end.
TEST(RasterDecode, WhatOneStreamHoldsIsBounded) {
  Bytes many_jobs;
  for (std::size_t i = 0; i <= max_decoded_jobs; ++i) many_jobs.insert(many_jobs.end(), {0x1B, 0x40});
  Bytes long_feed;
  for (int i = 0; i < 40; ++i) long_feed.insert(long_feed.end(), {0x1B, 0x64, 0xFF});
  // Five jobs of 512 x 32000 bytes: each in bounds, together past the total.
  const Bytes big_band = band(512, 256, 0);
  Bytes big_jobs;
  for (int job = 0; job < 5; ++job) {
    for (int i = 0; i < 125; ++i) big_jobs.insert(big_jobs.end(), big_band.begin(), big_band.end());
    big_jobs.insert(big_jobs.end(), {0x1D, 0x56, 0x00});
  }
  const struct {
    const char* name;
    Bytes stream;
    const char* error;
  } escpos[] = {
      {"jobs", many_jobs, "more than 10000 jobs"},
      {"feed", long_feed, "feeds more than 10000 lines"},
      {"image bytes", big_jobs, "the stream's images pass 67108864 bytes"},
  };
  for (const auto& each : escpos) {
    SCOPED_TRACE(each.name);
    const auto jobs = decode_escpos(each.stream);
    EXPECT_FALSE(jobs);
    if (jobs) continue;
    EXPECT_NE(jobs.error().find(each.error), std::string::npos) << jobs.error();
  }

  std::string many_labels;
  for (std::size_t i = 0; i <= max_decoded_jobs; ++i) many_labels += "^XA^XZ";
  // Labels of 32000 white rows, 512 bytes each, in a few hundred characters:
  // a ',' row and ':' repeats.
  std::string big_labels;
  for (int label = 0; label < 5; ++label) {
    big_labels += "^XA";
    for (int top = 0; top < 32000; top += 195) {
      const int rows = std::min(195, 32000 - top);
      big_labels += fmt::format("^FO0,{}^GFA,{},{},512,,{}^FS", top, rows * 512, rows * 512,
                                std::string(static_cast<std::size_t>(rows - 1), ':'));
    }
    big_labels += "^XZ";
  }
  const struct {
    const char* name;
    std::string stream;
    const char* error;
  } zpl[] = {
      {"labels", many_labels, "more than 10000 labels"},
      {"graphic bytes", big_labels, "the stream's graphics pass 67108864 bytes"},
  };
  for (const auto& each : zpl) {
    SCOPED_TRACE(each.name);
    const auto labels = decode_zpl(each.stream);
    EXPECT_FALSE(labels);
    if (labels) continue;
    EXPECT_NE(labels.error().find(each.error), std::string::npos) << labels.error();
  }
  // Four such labels are in bounds.
  const auto four = decode_zpl(big_labels.substr(0, big_labels.size() / 5 * 4));
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->size(), 4U);
}

TEST(RasterDecode, ZplCompressedDataAsPrintersReadIt) {
  const struct {
    const char* name;
    const char* stream;
    Bytes first_row;
  } cases[] = {
      // Repeat letters add up in any order: 'v' 320 + 'M' 7 = 327.
      {"counts add up", "^XA^GFA,164,164,164,vMBB^FS^XZ", Bytes(164, 0xBB)},
      {"count after count", "^XA^GFA,164,164,164,MvBB^FS^XZ", Bytes(164, 0xBB)},
      {"lower-case hex, line ends", "^XA\r\n^GFA,2,2,2,\r\nf\r\n0,\r\n^FS\r\n^XZ\r\n", {0xF0, 0x00}},
      {"a comma mid-row", "^XA^GFA,3,3,3,A,^XZ", {0xA0, 0x00, 0x00}},
      {"a bang mid-row", "^XA^GFA,3,3,3,0!^XZ", {0x0F, 0xFF, 0xFF}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto labels = decode_zpl(each.stream);
    ASSERT_TRUE(labels) << labels.error();
    ASSERT_EQ(labels->size(), 1U);
    const auto& image = labels->front().image.value();
    EXPECT_TRUE(std::ranges::equal(image.row(0), each.first_row));
  }
}

TEST(RasterDecode, HostileZplIsAnError) {
  const struct {
    const char* name;
    std::string stream;
    const char* error;
  } cases[] = {
      {"no ^XZ", "^XA^PW8", "the last label has no ^XZ"},
      {"^XA twice", "^XA^XA^XZ", "offset 3: ^XA inside a label"},
      {"outside a label", "^PW8", "^PW outside a label"},
      {"text", "hello", "offset 0: expected a ^ command"},
      {"tilde command", "~DGR:X.GRF,1,1,FF", "expected a ^ command"},
      {"other command", "^XA^FDtext^XZ", "^FD is not read here"},
      {"unprintable name", std::string("^XA^\x01\x02^XZ"), "^\\x01\\x02 is not read here"},
      {"^PW not a number", "^XA^PW8a^XZ", "^PW must be a whole number from 1 to 4096"},
      {"^LL too long", "^XA^LL32001^XZ", "^LL must be a whole number from 1 to 32000"},
      {"^PW negative", "^XA^PW-8^XZ", "^PW must be"},
      {"binary graphic", "^XA^GFB,1,1,1,\x01^XZ", "only ^GF format A"},
      {"counts differ", "^XA^GFA,2,1,1,FF^XZ", "differ"},
      {"no whole rows", "^XA^GFA,3,3,2,FFFFFF^XZ", "no whole number of rows"},
      {"too big a field", "^XA^GFA,100000,100000,1,,^XZ", "byte count must be a whole number from 1 to 99999"},
      {"too wide", "^XA^GFA,513,513,513,,^XZ", "bytes per row must be"},
      {"missing data", "^XA^GFA,2,2,1,F^XZ", "holds 0 of its 2 bytes"},
      {"too much data", "^XA^GFA,1,1,1,FFF^XZ", "runs past its byte count"},
      {"run past the end", "^XA^GFA,1,1,1,IF^XZ", "runs past its byte count"},
      {"a count without a digit", "^XA^GFA,2,2,2,I,^XZ", "repeat count is not followed by a hex digit"},
      {"ends in a count", "^XA^GFA,2,2,2,FFFI^XZ", "ends in a repeat count"},
      {"not hex", "^XA^GFA,1,1,1,FZ^XZ", "no hex digit"},
      {"':' first", "^XA^GFA,2,2,1,:F^XZ", "':' repeats a row only after a whole row"},
      {"':' mid-row", "^XA^GFA,4,4,2,F:^XZ", "':' repeats a row only after a whole row"},
      {"not at x 0", "^XA^FO8,0^GFA,1,1,1,FF^XZ", "a ^GF at 8,0 is not at 0,0"},
      {"a gap between fields", "^XA^FO0,0^GFA,1,1,1,FF^FS^FO0,2^GFA,1,1,1,FF^XZ", "a ^GF at 0,2 is not at 0,1"},
      {"fields of two widths", "^XA^GFA,1,1,1,FF^FO0,1^GFA,2,2,2,,^XZ", "2 bytes per row after ones of 1"},
      {"^FO without y", "^XA^FO0^XZ", "^FO needs x,y"},
      {"^GF short of fields", "^XA^GFA,1,1^XZ", "^GF needs a,b,c,d,data"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto labels = decode_zpl(each.stream);
    ASSERT_FALSE(labels);
    EXPECT_NE(labels.error().find(each.error), std::string::npos) << labels.error();
  }
}

TEST(RasterDecode, ZplWidthIsPrintWidthWhenItEndsInTheLastByte) {
  const struct {
    const char* stream;
    int width;
  } cases[] = {
      {"^XA^PW10^GFA,2,2,2,FFFF^XZ", 10}, {"^XA^PW16^GFA,2,2,2,FFFF^XZ", 16},
      {"^XA^PW8^GFA,2,2,2,FFFF^XZ", 16},   // ^PW narrower than the data: the data's width
      {"^XA^PW40^GFA,2,2,2,FFFF^XZ", 16},  // wider: the data's
      {"^XA^GFA,2,2,2,FFFF^XZ", 16},      {"^XA^PW3^GFA,1,1,1,FF^XZ", 8},  // below the narrowest bitmap
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.stream);
    const auto labels = decode_zpl(each.stream);
    ASSERT_TRUE(labels) << labels.error();
    const auto& image = labels->front().image.value();
    EXPECT_EQ(image.width(), each.width);
    // The dots past the width are cleared.
    EXPECT_EQ(image.row(0).back() & (0xFF >> ((each.width - 1) % 8 + 1)), 0);
  }
}

}  // namespace
}  // namespace corvane::raster
