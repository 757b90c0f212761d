// Images through the Windows Imaging Component: a file's or a buffer's
// first frame as 32-bit BGRA pixels, its size checked before any pixel is
// decoded. The icons (window.cpp) and the page as printer dots (print.cpp)
// read their images here. Called on a thread with COM initialized.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace corvane::platform::webview2 {

// The sizes an image may have, in pixels, both ends included.
struct ImageBounds {
  UINT min_width = 1;
  UINT max_width = 1;
  UINT min_height = 1;
  UINT max_height = 1;
};

// Straight (not premultiplied) B, G, R, A bytes, row by row from the top,
// `columns` of them a row: the image's first columns, or all of them.
struct BgraPixels {
  UINT width = 0;  // the image's own width
  UINT height = 0;
  UINT columns = 0;
  std::vector<std::uint8_t> bytes;
};

// `columns` 0 takes every column; otherwise the first `columns`, at most
// the bounds' minimum width. The errors name the step that failed
// ("unreadable", "frame", ...) and Windows' text, or the size refused.
std::expected<BgraPixels, std::string> decode_image_file(const std::filesystem::path& file, ImageBounds bounds);
std::expected<BgraPixels, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes, ImageBounds bounds,
                                                          UINT columns);

}  // namespace corvane::platform::webview2
