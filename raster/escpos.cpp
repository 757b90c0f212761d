#include "raster/escpos.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::raster {
namespace {

constexpr std::uint8_t esc = 0x1B, gs = 0x1D, lf = 0x0A;

// Lines one job may feed: a metre and more of paper, and no int overflow.
constexpr int max_feed_lines = 10'000;

void put_u16(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// `GS V` function B (m = 65 full, 66 partial): the printer first feeds the
// paper to its cutting position, then cuts, then feeds n more (0 here).
// Function A would cut where the paper stands, through the last lines.
constexpr std::uint8_t cut_full = 0x41, cut_partial = 0x42;

}  // namespace

std::vector<std::uint8_t> encode_escpos(const Bitmap& image, const JobOptions& options) {
  std::vector<std::uint8_t> job = {esc, '@'};
  for (int top = 0; top < image.height(); top += escpos_band_rows) {
    const int rows = std::min(escpos_band_rows, image.height() - top);
    // GS v 0 m xL xH yL yH: m = 0 (normal size), x in bytes, y in dots.
    job.insert(job.end(), {gs, 'v', '0', 0});
    put_u16(job, image.bytes_per_row());
    put_u16(job, rows);
    const auto band =
        image.bytes().subspan(static_cast<std::size_t>(top) * static_cast<std::size_t>(image.bytes_per_row()),
                              static_cast<std::size_t>(rows) * static_cast<std::size_t>(image.bytes_per_row()));
    job.insert(job.end(), band.begin(), band.end());
  }
  job.insert(job.end(), {esc, 'd', static_cast<std::uint8_t>(escpos_feed_lines)});
  if (options.cut != Cut::none) job.insert(job.end(), {gs, 'V', options.cut == Cut::full ? cut_full : cut_partial, 0});

  std::vector<std::uint8_t> stream;
  stream.reserve(job.size() * static_cast<std::size_t>(options.copies));
  for (int copy = 0; copy < options.copies; ++copy) stream.insert(stream.end(), job.begin(), job.end());
  return stream;
}

namespace {

class EscposReader {
 public:
  explicit EscposReader(std::span<const std::uint8_t> stream) : stream_(stream) {}

  std::expected<std::vector<EscposJob>, std::string> read() {
    while (at_ < stream_.size()) {
      const std::size_t command_at = at_;
      auto read = command();
      if (read && jobs_.size() > max_decoded_jobs) {
        read = std::unexpected(fmt::format("the stream holds more than {} jobs", max_decoded_jobs));
      }
      if (!read) return std::unexpected(fmt::format("offset {}: {}", command_at, read.error()));
    }
    if (auto closed = close_job(); !closed) return std::unexpected(fmt::format("offset {}: {}", at_, closed.error()));
    return std::move(jobs_);
  }

 private:
  std::expected<void, std::string> command() {
    const std::uint8_t first = stream_[at_++];
    if (first == lf) return feed(1);
    if (first != esc && first != gs)
      return std::unexpected(fmt::format("byte 0x{:02X} is no command read here", first));
    auto second = take(1, "command");
    if (!second) return std::unexpected(second.error());
    const std::uint8_t name = (*second)[0];
    if (first == esc && name == '@') {
      if (auto closed = close_job(); !closed) return closed;
      open_job();
      return {};
    }
    if (first == esc && name == 'd') {
      auto lines = take(1, "ESC d");
      if (!lines) return std::unexpected(lines.error());
      return feed((*lines)[0]);
    }
    if (first == gs && name == 'V') return cut();
    if (first == gs && name == 'v') return raster_band();
    return std::unexpected(fmt::format("command 0x{:02X} 0x{:02X} is not read here", first, name));
  }

  std::expected<void, std::string> cut() {
    auto mode = take(1, "GS V");
    if (!mode) return std::unexpected(mode.error());
    Cut cut;
    switch ((*mode)[0]) {
      case 0:
      case '0':
        cut = Cut::full;
        break;
      case 1:
      case '1':
        cut = Cut::partial;
        break;
      // Function B carries the feed after the cut.
      case cut_full:
      case cut_partial: {
        if (auto feed = take(1, "GS V"); !feed) return std::unexpected(feed.error());
        cut = (*mode)[0] == cut_full ? Cut::full : Cut::partial;
        break;
      }
      default:
        return std::unexpected(fmt::format("GS V mode 0x{:02X} is not read here", (*mode)[0]));
    }
    open_job().cut = cut;
    return close_job();
  }

  std::expected<void, std::string> raster_band() {
    auto header = take(6, "GS v 0");
    if (!header) return std::unexpected(header.error());
    const auto& h = *header;
    if (h[0] != '0') return std::unexpected(fmt::format("GS v 0x{:02X} is not read here", h[0]));
    if (h[1] != 0 && h[1] != '0') return std::unexpected(fmt::format("GS v 0 scale mode {} is not read here", h[1]));
    const int width_bytes = h[2] | (h[3] << 8);
    const int rows = h[4] | (h[5] << 8);
    if (width_bytes < 1 || width_bytes * 8 > max_width || rows < 1) {
      return std::unexpected(
          fmt::format("GS v 0 band of {} bytes x {} rows is out of bounds (1 to {} bytes, 1 row or more)", width_bytes,
                      rows, max_width / 8));
    }
    auto& job = open_job();
    if (job.bands > 0 && width_bytes != band_width_bytes_) {
      return std::unexpected(fmt::format("GS v 0 band of {} bytes after bands of {}", width_bytes, band_width_bytes_));
    }
    if (rows_ + rows > max_height) {
      return std::unexpected(fmt::format("the job's image passes {} rows", max_height));
    }
    const auto size = static_cast<std::size_t>(width_bytes) * static_cast<std::size_t>(rows);
    if (decoded_bytes_ + size > max_decoded_bytes) {
      return std::unexpected(fmt::format("the stream's images pass {} bytes", max_decoded_bytes));
    }
    auto data = take(size, "GS v 0 data");
    if (!data) return std::unexpected(data.error());
    decoded_bytes_ += size;
    band_width_bytes_ = width_bytes;
    rows_ += rows;
    job.bands += 1;
    band_data_.insert(band_data_.end(), data->begin(), data->end());
    return {};
  }

  std::expected<void, std::string> feed(int lines) {
    auto& job = open_job();
    if (job.feed_lines > max_feed_lines - lines) {
      return std::unexpected(fmt::format("the job feeds more than {} lines", max_feed_lines));
    }
    job.feed_lines += lines;
    return {};
  }

  EscposJob& open_job() {
    if (!open_) {
      jobs_.emplace_back();
      open_ = true;
    }
    return jobs_.back();
  }

  std::expected<void, std::string> close_job() {
    if (!open_) return {};
    if (rows_ > 0) {
      auto image = Bitmap::from_rows(band_width_bytes_ * 8, rows_, band_data_);
      if (!image) return std::unexpected(image.error());
      jobs_.back().image = std::move(*image);
    }
    open_ = false;
    rows_ = 0;
    band_data_.clear();
    return {};
  }

  std::expected<std::span<const std::uint8_t>, std::string> take(std::size_t count, std::string_view what) {
    if (stream_.size() - at_ < count) return std::unexpected(fmt::format("{} is cut short", what));
    const auto taken = stream_.subspan(at_, count);
    at_ += count;
    return taken;
  }

  std::span<const std::uint8_t> stream_;
  std::size_t at_ = 0;
  std::vector<EscposJob> jobs_;
  bool open_ = false;  // whether jobs_.back() still takes commands
  int band_width_bytes_ = 0;
  int rows_ = 0;
  std::vector<std::uint8_t> band_data_;
  std::size_t decoded_bytes_ = 0;  // of all the stream's jobs
};

}  // namespace

std::expected<std::vector<EscposJob>, std::string> decode_escpos(std::span<const std::uint8_t> stream) {
  return EscposReader(stream).read();
}

}  // namespace corvane::raster
