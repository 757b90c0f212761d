// The printer languages the raster encoders speak, one row each: a new
// language (TSPL, Star) is a new row beside "escpos" and "zpl".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "raster/image.h"

namespace corvane::raster {

// The knife after each copy (receipt printers; label languages ignore it).
enum class Cut { partial, full, none };
std::optional<Cut> cut_named(std::string_view name);  // "partial", "full", "none"
std::string_view to_string(Cut cut);

inline constexpr int min_copies = 1;
inline constexpr int max_copies = 99;

struct JobOptions {
  Cut cut = Cut::partial;
  int copies = 1;  // min_copies..max_copies; each copy is the whole job again
};

// What the decoders take from one stream at most, so a hostile stream (a
// few bytes of ZPL can stand for a megabyte of dots) cannot exhaust memory:
// far more than any real print run, a few pages of the largest label.
inline constexpr std::size_t max_decoded_jobs = 10'000;
inline constexpr std::size_t max_decoded_bytes = std::size_t{64} << 20;

using Encoder = std::vector<std::uint8_t> (*)(const Bitmap& image, const JobOptions& options);

struct PrinterLanguage {
  std::string_view name;
  Encoder encode;  // called with options already checked
};

std::span<const PrinterLanguage> printer_languages();

// The bytes that print `image` on a printer of `language`; an unknown
// language or options out of range are errors.
std::expected<std::vector<std::uint8_t>, std::string> encode(std::string_view language, const Bitmap& image,
                                                             const JobOptions& options = {});

}  // namespace corvane::raster
