#include "raster/printer_language.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "raster/escpos.h"
#include "raster/zpl.h"

namespace corvane::raster {
namespace {

constexpr std::array<PrinterLanguage, 2> languages = {{
    {"escpos", encode_escpos},
    {"zpl", encode_zpl},
}};

constexpr std::array<std::pair<Cut, std::string_view>, 3> cut_names = {{
    {Cut::partial, "partial"},
    {Cut::full, "full"},
    {Cut::none, "none"},
}};

}  // namespace

std::optional<Cut> cut_named(std::string_view name) {
  const auto found = std::ranges::find(cut_names, name, &std::pair<Cut, std::string_view>::second);
  if (found == cut_names.end()) return std::nullopt;
  return found->first;
}

std::string_view to_string(Cut cut) {
  const auto found = std::ranges::find(cut_names, cut, &std::pair<Cut, std::string_view>::first);
  return found == cut_names.end() ? std::string_view() : found->second;
}

std::span<const PrinterLanguage> printer_languages() { return languages; }

std::expected<std::vector<std::uint8_t>, std::string> encode(std::string_view language, const Bitmap& image,
                                                             const JobOptions& options) {
  const auto row = std::ranges::find(languages, language, &PrinterLanguage::name);
  if (row == languages.end()) {
    std::string known;
    for (const auto& each : languages) known += fmt::format("{}\"{}\"", known.empty() ? "" : ", ", each.name);
    // The name itself came from outside: it is not repeated back.
    return std::unexpected(fmt::format("unknown printer language (known: {})", known));
  }
  if (options.copies < min_copies || options.copies > max_copies) {
    return std::unexpected(fmt::format("copies must be {} to {}, got {}", min_copies, max_copies, options.copies));
  }
  if (to_string(options.cut).empty()) return std::unexpected("unknown cut");
  return row->encode(image, options);
}

}  // namespace corvane::raster
