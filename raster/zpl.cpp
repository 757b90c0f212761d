#include "raster/zpl.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace corvane::raster {
namespace {

// Zebra's compression of ASCII hex graphics (ZPL II Programming Guide,
// "Alternative Data Compression Scheme"): G..Y repeat the next hex digit
// 1..19 times, g..z 20..400 times, several letters add up; ',' fills the rest
// of the row with 0, '!' with F; ':' repeats the previous row.
constexpr int max_low_repeat = 19;    // 'Y'
constexpr int high_repeat_step = 20;  // 'g' = 20 ... 'z' = 400
constexpr int max_high_repeat = 400;

constexpr char hex_digits[] = "0123456789ABCDEF";

void put_repeat_count(std::string& out, int count) {
  while (count > 0) {
    if (count >= high_repeat_step) {
      const int high = std::min(count / high_repeat_step * high_repeat_step, max_high_repeat);
      out += static_cast<char>('g' + high / high_repeat_step - 1);
      count -= high;
    } else {
      out += static_cast<char>('G' + std::min(count, max_low_repeat) - 1);
      count -= std::min(count, max_low_repeat);
    }
  }
}

// One row's nibbles, compressed.
void put_row(std::string& out, std::span<const std::uint8_t> row) {
  std::string nibbles;
  for (const auto byte : row) {
    nibbles += hex_digits[byte >> 4];
    nibbles += hex_digits[byte & 0x0F];
  }
  // A white or black tail is one character.
  const auto tail_start = nibbles.find_last_not_of(nibbles.back()) + 1;  // npos + 1 = 0: the whole row
  const bool fill_tail = (nibbles.back() == '0' || nibbles.back() == 'F') && nibbles.size() - tail_start >= 2;
  const auto body_end = fill_tail ? tail_start : nibbles.size();
  for (std::size_t at = 0; at < body_end;) {
    const auto run_end = std::min(nibbles.find_first_not_of(nibbles[at], at), body_end);
    const auto run = static_cast<int>(run_end - at);
    // A run of two costs as much written out as counted.
    if (run > 2) {
      put_repeat_count(out, run);
      out += nibbles[at];
    } else {
      out.append(static_cast<std::size_t>(run), nibbles[at]);
    }
    at = run_end;
  }
  if (fill_tail) out += nibbles.back() == '0' ? ',' : '!';
}

}  // namespace

std::vector<std::uint8_t> encode_zpl(const Bitmap& image, const JobOptions& options) {
  const int bytes_per_row = image.bytes_per_row();
  const int field_rows = zpl_max_field_bytes / bytes_per_row;
  std::string label = fmt::format("^XA^PW{}^LL{}", image.width(), image.height());
  for (int top = 0; top < image.height(); top += field_rows) {
    const int rows = std::min(field_rows, image.height() - top);
    const int bytes = rows * bytes_per_row;
    label += fmt::format("^FO0,{}^GFA,{},{},{},", top, bytes, bytes, bytes_per_row);
    for (int y = top; y < top + rows; ++y) {
      if (y > top && std::ranges::equal(image.row(y), image.row(y - 1))) {
        label += ':';
      } else {
        put_row(label, image.row(y));
      }
    }
    label += "^FS";
  }
  label += "^XZ";
  std::vector<std::uint8_t> stream;
  stream.reserve(label.size() * static_cast<std::size_t>(options.copies));
  for (int copy = 0; copy < options.copies; ++copy) stream.insert(stream.end(), label.begin(), label.end());
  return stream;
}

namespace {

std::expected<int, std::string> parse_number(std::string_view text, int minimum, int maximum, std::string_view what) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) {
    return std::unexpected(fmt::format("{} must be a whole number from {} to {}", what, minimum, maximum));
  }
  return value;
}

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of one ^GFA field's data, `rows` rows of `bytes_per_row`.
std::expected<std::vector<std::uint8_t>, std::string> expand_graphic(std::string_view data, int bytes_per_row,
                                                                     int rows) {
  const auto nibbles_per_row = static_cast<std::size_t>(bytes_per_row) * 2;
  const auto total = nibbles_per_row * static_cast<std::size_t>(rows);
  std::vector<std::uint8_t> nibbles;
  nibbles.reserve(total);
  std::size_t repeat = 0;
  const auto put = [&](std::uint8_t nibble, std::size_t count) -> std::expected<void, std::string> {
    if (total - nibbles.size() < count) return std::unexpected("the graphic's data runs past its byte count");
    nibbles.insert(nibbles.end(), count, nibble);
    return {};
  };
  for (const char c : data) {
    if (is_line_break(c)) continue;  // ZPL ignores line ends in data
    std::expected<void, std::string> done;
    if (c >= 'G' && c <= 'Y') {
      repeat += static_cast<std::size_t>(c - 'G' + 1);
    } else if (c >= 'g' && c <= 'z') {
      repeat += static_cast<std::size_t>(c - 'g' + 1) * high_repeat_step;
    } else if (const int value = hex_value(c); value >= 0) {
      done = put(static_cast<std::uint8_t>(value), std::max<std::size_t>(repeat, 1));
      repeat = 0;
    } else if ((c == ',' || c == '!' || c == ':') && repeat == 0) {
      const auto in_row = nibbles.size() % nibbles_per_row;
      if (c == ':') {
        if (in_row != 0 || nibbles.empty()) return std::unexpected("':' repeats a row only after a whole row");
        done = put(0, nibbles_per_row);
        if (done)
          std::copy_n(nibbles.end() - 2 * static_cast<std::ptrdiff_t>(nibbles_per_row), nibbles_per_row,
                      nibbles.end() - static_cast<std::ptrdiff_t>(nibbles_per_row));
      } else {
        // At a row's start the fill is the whole row.
        done = put(c == ',' ? 0 : 0xF, nibbles_per_row - in_row);
      }
    } else {
      return std::unexpected(repeat != 0 ? "a repeat count is not followed by a hex digit"
                                         : "the graphic's data holds a character that is no hex digit");
    }
    if (!done) return std::unexpected(done.error());
  }
  if (repeat != 0) return std::unexpected("the graphic's data ends in a repeat count");
  if (nibbles.size() != total) {
    return std::unexpected(fmt::format("the graphic's data holds {} of its {} bytes", nibbles.size() / 2, total / 2));
  }
  std::vector<std::uint8_t> bytes(total / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(nibbles[2 * i] << 4 | nibbles[2 * i + 1]);
  return bytes;
}

class ZplReader {
 public:
  explicit ZplReader(std::string_view stream) : stream_(stream) {}

  std::expected<std::vector<ZplLabel>, std::string> read() {
    while (true) {
      while (at_ < stream_.size() && (is_line_break(stream_[at_]) || stream_[at_] == ' ')) ++at_;
      if (at_ == stream_.size()) break;
      const std::size_t command_at = at_;
      auto read = command();
      if (read && labels_.size() > max_decoded_jobs) {
        read = std::unexpected(fmt::format("the stream holds more than {} labels", max_decoded_jobs));
      }
      if (!read) return std::unexpected(fmt::format("offset {}: {}", command_at, read.error()));
    }
    if (label_) return std::unexpected(fmt::format("offset {}: the last label has no ^XZ", at_));
    return std::move(labels_);
  }

 private:
  std::expected<void, std::string> command() {
    if (stream_[at_] != '^' || stream_.size() - at_ < 3) return std::unexpected("expected a ^ command");
    const auto name = stream_.substr(at_ + 1, 2);
    at_ += 3;
    // A command's parameters run to the next command.
    const auto end = std::min(stream_.find('^', at_), stream_.size());
    auto parameters = stream_.substr(at_, end - at_);
    at_ = end;
    while (!parameters.empty() && (is_line_break(parameters.back()) || parameters.back() == ' '))
      parameters.remove_suffix(1);

    if (name == "XA") {
      if (label_) return std::unexpected("^XA inside a label");
      label_.emplace();
      return {};
    }
    if (!label_) return std::unexpected(fmt::format("^{} outside a label", printable(name)));
    if (name == "XZ") return end_label();
    if (name == "PW") return number_into(parameters, 1, max_width, "^PW", label_->print_width);
    if (name == "LL") return number_into(parameters, 1, max_height, "^LL", label_->label_length);
    if (name == "FS") return {};
    if (name == "FO") return field_origin(parameters);
    if (name == "GF") return graphic_field(parameters);
    return std::unexpected(fmt::format("^{} is not read here", printable(name)));
  }

  static std::string printable(std::string_view name) {
    std::string shown;
    for (const char c : name)
      shown += (c >= 0x21 && c < 0x7F) ? std::string(1, c) : fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    return shown;
  }

  static std::expected<void, std::string> number_into(std::string_view text, int minimum, int maximum,
                                                      std::string_view what, int& into) {
    auto value = parse_number(text, minimum, maximum, what);
    if (!value) return std::unexpected(value.error());
    into = *value;
    return {};
  }

  std::expected<void, std::string> field_origin(std::string_view parameters) {
    const auto comma = parameters.find(',');
    if (comma == std::string_view::npos) return std::unexpected("^FO needs x,y");
    int x = 0, y = 0;
    if (auto read = number_into(parameters.substr(0, comma), 0, max_width, "^FO x", x); !read) return read;
    if (auto read = number_into(parameters.substr(comma + 1), 0, max_height, "^FO y", y); !read) return read;
    origin_ = {x, y};
    return {};
  }

  std::expected<void, std::string> graphic_field(std::string_view parameters) {
    // a,b,c,d,data: a the format, b and c the byte count twice, d bytes per row.
    std::string_view fields[4];
    for (auto& field : fields) {
      const auto comma = parameters.find(',');
      if (comma == std::string_view::npos) return std::unexpected("^GF needs a,b,c,d,data");
      field = parameters.substr(0, comma);
      parameters.remove_prefix(comma + 1);
    }
    if (fields[0] != "A") return std::unexpected("only ^GF format A (ASCII hex) is read here");
    int bytes = 0, count = 0, bytes_per_row = 0;
    if (auto read = number_into(fields[1], 1, zpl_max_field_bytes, "^GF byte count", bytes); !read) return read;
    if (auto read = number_into(fields[2], 1, zpl_max_field_bytes, "^GF field count", count); !read) return read;
    if (auto read = number_into(fields[3], 1, max_width / 8, "^GF bytes per row", bytes_per_row); !read) return read;
    if (bytes != count) return std::unexpected("^GF format A has its byte count twice, and they differ");
    if (count % bytes_per_row != 0) return std::unexpected("^GF byte count is no whole number of rows");
    const int rows = count / bytes_per_row;

    // Fields stack: each at x 0, under the ones before, as wide as they are.
    if (origin_.x != 0 || origin_.y != rows_) {
      return std::unexpected(
          fmt::format("a ^GF at {},{} is not at 0,{} under the ones before", origin_.x, origin_.y, rows_));
    }
    if (label_->fields > 0 && bytes_per_row != bytes_per_row_) {
      return std::unexpected(fmt::format("a ^GF of {} bytes per row after ones of {}", bytes_per_row, bytes_per_row_));
    }
    if (rows_ + rows > max_height) return std::unexpected(fmt::format("the label's graphics pass {} rows", max_height));
    if (decoded_bytes_ + static_cast<std::size_t>(count) > max_decoded_bytes) {
      return std::unexpected(fmt::format("the stream's graphics pass {} bytes", max_decoded_bytes));
    }
    auto data = expand_graphic(parameters, bytes_per_row, rows);
    if (!data) return std::unexpected(data.error());
    decoded_bytes_ += data->size();
    bytes_per_row_ = bytes_per_row;
    rows_ += rows;
    label_->fields += 1;
    graphic_.insert(graphic_.end(), data->begin(), data->end());
    return {};
  }

  std::expected<void, std::string> end_label() {
    if (rows_ > 0) {
      const int whole = bytes_per_row_ * 8;
      const int pw = label_->print_width;
      // The dots past ^PW are padding when ^PW ends in the last byte.
      const int width = (pw > whole - 8 && pw <= whole && pw >= min_width) ? pw : whole;
      auto image = Bitmap::from_rows(width, rows_, graphic_);
      if (!image) return std::unexpected(image.error());
      label_->image = std::move(*image);
    }
    labels_.push_back(std::move(*label_));
    label_.reset();
    origin_ = {};
    rows_ = 0;
    bytes_per_row_ = 0;
    graphic_.clear();
    return {};
  }

  struct Origin {
    int x = 0;
    int y = 0;
  };

  std::string_view stream_;
  std::size_t at_ = 0;
  std::vector<ZplLabel> labels_;
  std::optional<ZplLabel> label_;  // the label between ^XA and ^XZ
  Origin origin_;
  int rows_ = 0;
  int bytes_per_row_ = 0;
  std::vector<std::uint8_t> graphic_;
  std::size_t decoded_bytes_ = 0;  // of all the stream's labels
};

}  // namespace

std::expected<std::vector<ZplLabel>, std::string> decode_zpl(std::string_view stream) {
  return ZplReader(stream).read();
}

}  // namespace corvane::raster
