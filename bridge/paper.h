// The papers print_html knows: one row each, with the name the panel uses and
// the page as it lies. Everything that lays out or sets up a page reads it here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::bridge {

enum class Paper : std::uint8_t { a4, a4_landscape, a5, a5_landscape, receipt_80, receipt_58 };

inline constexpr double MM_PER_INCH = 25.4;

struct PaperSize {
  Paper paper;
  std::string_view name;  // as the panel writes it, matched exactly
  double width_mm;        // as the page lies: a landscape sheet is wider than tall
  std::optional<double> height_mm;  // none for a roll: its height comes from the printed content
};

inline constexpr std::array<PaperSize, 6> PAPERS = {{
    {Paper::a4, "a4", 210, 297},
    {Paper::a4_landscape, "a4-landscape", 297, 210},
    {Paper::a5, "a5", 148, 210},
    {Paper::a5_landscape, "a5-landscape", 210, 148},
    {Paper::receipt_80, "receipt-80", 80, std::nullopt},
    {Paper::receipt_58, "receipt-58", 58, std::nullopt},
}};

// The rows are in the enumeration's order.
constexpr const PaperSize& paper_size(Paper paper) { return PAPERS[static_cast<std::size_t>(paper)]; }
constexpr std::string_view paper_name(Paper paper) { return paper_size(paper).name; }

static_assert([] {
  for (std::size_t i = 0; i < PAPERS.size(); ++i) {
    if (static_cast<std::size_t>(PAPERS[i].paper) != i) return false;
  }
  return true;
}());

}  // namespace corvane::bridge
