// corvane-demo-raster: how the demo's virtual network printer shows the
// raster receipts it receives. It reads one connection's bytes, decodes its
// ESC/POS raster jobs with the raster library's own decoder and saves each
// job's image as a PNG (a black dot black, paper white), so what the shell
// would print can be looked at. Demo and test builds only, Linux only like
// scripts/demo.
//
//   corvane-demo-raster --out FOLDER [FILE]      FILE absent or "-": standard input
//
// Standard output lists the PNGs written, one path a line, and nothing else;
// every other outcome is one line on standard error and no PNG:
//   0  PNGs written
//   1  the bytes are no readable raster stream (truncated, out of bounds, ...)
//      or a PNG could not be written
//   2  wrong arguments
//   3  the bytes hold no raster image
#include <cairo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/handle.h"
#include "raster/escpos.h"
#include "raster/image.h"
#include "raster/printer_language.h"

namespace corvane::demo {
namespace {

constexpr std::string_view program = "corvane-demo-raster";

enum Exit : int { written = 0, failed = 1, usage = 2, no_raster = 3 };

// The decoder takes at most max_decoded_bytes of dots from a stream; twice
// that leaves room for the commands around them, and a longer stream is
// refused before it is all in memory.
constexpr std::size_t max_input_bytes = 2 * raster::max_decoded_bytes;

// Names tried in one folder: receipt-1.png, receipt-2.png, ...; a folder
// that already holds this many is full, rather than searched for ever.
constexpr int max_receipt_number = 1'000'000;

std::string os_error(std::string_view what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

std::expected<std::vector<std::uint8_t>, std::string> read_all(int fd) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(1 << 16);
  while (true) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error("reading the bytes", errno));
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(got) > max_input_bytes) {
      return std::unexpected(fmt::format("the bytes pass {} MiB, more than any receipt", max_input_bytes >> 20));
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
}

// Whether the bytes ask for a raster image at all: a stream without one is
// text or another printer's language, not a broken raster receipt.
bool mentions_raster(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t gs_v_0[] = {0x1D, 'v', '0'};
  return std::ranges::search(bytes, gs_v_0).begin() != bytes.end();
}

using Surface = base::PointerHandle<cairo_surface_t, cairo_surface_destroy>;

// The bitmap as a cairo A1 surface: one bit a dot, the smallest surface
// cairo has (4096 x 32000 dots is 16 MiB). cairo writes an alpha-only
// surface as a grey PNG (1-bit or, after converting it to A8, 8-bit) whose
// grey is the alpha, so paper (white) is an opaque dot and a black dot a
// clear one. A1 packs dots into 32-bit words in the machine's byte order:
// "on a little-endian machine the first pixel is in the least-significant
// bit" (cairo_format_t).
std::expected<Surface, std::string> surface_of(const raster::Bitmap& image) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_A1, image.width(), image.height()));
  if (const auto status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(
        fmt::format("making a {} x {} image: {}", image.width(), image.height(), cairo_status_to_string(status)));
  }
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  for (int y = 0; y < image.height(); ++y) {
    auto* words = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < image.width(); ++x) {
      if (image.black(x, y)) continue;
      const int bit = std::endian::native == std::endian::little ? x % 32 : 31 - x % 32;
      words[x / 32] |= std::uint32_t{1} << bit;
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

cairo_status_t write_to_fd(void* closure, const unsigned char* data, unsigned int length) {
  const int fd = *static_cast<const int*>(closure);
  while (length > 0) {
    const ssize_t wrote = ::write(fd, data, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += wrote;
    length -= static_cast<unsigned int>(wrote);
  }
  return CAIRO_STATUS_SUCCESS;
}

// The PNGs of one run: all of them or none, so a failure part way leaves no
// half a print run behind (the caller hears of none of them).
class ReceiptFiles {
 public:
  explicit ReceiptFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ReceiptFiles(const ReceiptFiles&) = delete;
  ReceiptFiles& operator=(const ReceiptFiles&) = delete;
  ~ReceiptFiles() {
    if (kept_) return;
    for (const auto& path : written_) ::unlink(path.c_str());
  }

  // Writes the image under the first free name; never replaces a file
  // (O_EXCL), so earlier receipts and other runs at the same time are safe.
  std::expected<void, std::string> add(const raster::Bitmap& image) {
    auto surface = surface_of(image);
    if (!surface) return std::unexpected(surface.error());
    for (; next_number_ <= max_receipt_number; ++next_number_) {
      auto path = folder_ / fmt::format("receipt-{}.png", next_number_);
      base::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!file && errno == EEXIST) continue;
      if (!file) return std::unexpected(os_error(fmt::format("creating {}", path.string()), errno));
      ++next_number_;
      written_.push_back(path);
      int fd = file.get();
      if (const auto status = cairo_surface_write_to_png_stream(surface->get(), write_to_fd, &fd);
          status != CAIRO_STATUS_SUCCESS) {
        return std::unexpected(fmt::format("writing {}: {}", path.string(), cairo_status_to_string(status)));
      }
      if (::close(file.release()) != 0)
        return std::unexpected(os_error(fmt::format("writing {}", path.string()), errno));
      return {};
    }
    return std::unexpected(
        fmt::format("{} holds receipts up to receipt-{}.png already", folder_.string(), max_receipt_number));
  }

  // The run succeeded: the files stay.
  const std::vector<std::filesystem::path>& keep() {
    kept_ = true;
    return written_;
  }

 private:
  std::filesystem::path folder_;
  int next_number_ = 1;
  std::vector<std::filesystem::path> written_;
  bool kept_ = false;
};

int fail(Exit code, std::string_view message) {
  fmt::print(stderr, "{}: {}\n", program, message);
  return code;
}

int run(std::span<char*> arguments) {
  std::string folder;
  std::string input = "-";
  bool have_input = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--out" && i + 1 < arguments.size()) {
      folder = arguments[++i];
    } else if (!have_input && (argument == "-" || !argument.starts_with("-"))) {
      input = argument;
      have_input = true;
    } else {
      return fail(usage, fmt::format("unexpected argument \"{}\"; usage: {} --out FOLDER [FILE]", argument, program));
    }
  }
  if (folder.empty()) return fail(usage, fmt::format("no --out FOLDER; usage: {} --out FOLDER [FILE]", program));

  base::Fd opened;
  int fd = STDIN_FILENO;
  if (input != "-") {
    opened.reset(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) return fail(failed, os_error(fmt::format("opening {}", input), errno));
    fd = opened.get();
  }
  const auto bytes = read_all(fd);
  if (!bytes) return fail(failed, bytes.error());

  const auto jobs = raster::decode_escpos(*bytes);
  const bool has_image = jobs && std::ranges::any_of(*jobs, [](const auto& job) { return job.image.has_value(); });
  if (!has_image && (jobs || !mentions_raster(*bytes))) return fail(no_raster, "no raster image in these bytes");
  if (!jobs) return fail(failed, fmt::format("not a raster receipt: {}", jobs.error()));

  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(failed, fmt::format("making {}: {}", folder, error.message()));
  ReceiptFiles files{std::filesystem::path(folder)};
  for (const auto& job : *jobs) {
    if (!job.image) continue;
    if (auto added = files.add(*job.image); !added) return fail(failed, added.error());
  }
  for (const auto& path : files.keep()) fmt::print("{}\n", path.string());
  std::fflush(stdout);
  return written;
}

}  // namespace
}  // namespace corvane::demo

int main(int argc, char** argv) { return corvane::demo::run(std::span(argv, static_cast<std::size_t>(argc))); }
