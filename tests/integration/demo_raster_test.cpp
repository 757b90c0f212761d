// corvane-demo-raster as the demo's network printer runs it: ESC/POS bytes
// from the raster encoder in, PNGs out, read back here with cairo (libpng)
// and compared dot for dot; hostile and non-raster bytes give one line and
// no PNG.
#include <cairo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "raster/image.h"
#include "raster/printer_language.h"

extern char** environ;

namespace corvane::raster {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int exit_written = 0, exit_failed = 1, exit_no_raster = 3;

struct Outcome {
  int exit_status = -1;
  std::string out, err;
};

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Files this process and its children create may grow to `bytes` at most,
// and one that would grow further fails its write (EFBIG) rather than
// ending the writer (SIGXFSZ, ignored here; an ignored signal stays ignored
// across exec).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
};

class DemoRaster : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "demo-raster-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
    out_ = work_ / "receipts";
  }
  void TearDown() override { fs::remove_all(work_); }

  struct How {
    fs::path out_folder{};
    std::optional<rlim_t> file_size_limit{};  // the files it writes may not grow past it
    bool input_named = false;                 // the input's path as an argument, standard input empty
  };

  // The program on `input` (standard input unless told), its streams caught in files.
  Outcome run(const Bytes& input, const How& how) {
    const auto in_path = work_ / "in", out_path = work_ / "stdout", err_path = work_ / "stderr";
    std::ofstream(in_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, how.input_named ? "/dev/null" : in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = CORVANE_DEMO_RASTER, out_flag = "--out", folder = how.out_folder.string();
    std::string named = in_path.string();
    char* argv[] = {program.data(), out_flag.data(), folder.data(), how.input_named ? named.data() : nullptr, nullptr};
    pid_t pid = 0;
    Outcome result;
    std::optional<FileSizeLimit> limit;
    if (how.file_size_limit) limit.emplace(*how.file_size_limit);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    limit.reset();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn: " << spawned;
      return result;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    result.out = read_text(out_path);
    result.err = read_text(err_path);
    return result;
  }
  Outcome run(const Bytes& input) { return run(input, {.out_folder = out_}); }

  std::vector<fs::path> pngs() const {
    std::vector<fs::path> found;
    if (!fs::exists(out_)) return found;
    for (const auto& entry : fs::directory_iterator(out_))
      if (entry.path().extension() == ".png") found.push_back(entry.path());
    return found;
  }

  fs::path work_, out_;
};

Bytes escpos(const Bitmap& image, JobOptions options = {}) { return encode("escpos", image, options).value(); }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Asymmetric dots (no mirror or turn of them is the same), black at the
// corners and in bands that cross the encoder's 256-row bands.
Bitmap pattern(int width, int height, std::uint32_t seed) {
  auto image = Bitmap::white(width, height).value();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245U + 12345U;
      image.set_black(x, y, ((seed >> 16) & 1) != 0 || (x == 0 && y == 0) || (x == width - 1 && y == height - 1));
    }
  }
  return image;
}

// The PNG's pixels as dots, through libpng (cairo reads a grey PNG into
// RGB24): black where 0x000000, white where 0xFFFFFF, and any other colour
// an error, since a receipt has only those two.
std::expected<Bitmap, std::string> dots_of_png(const fs::path& path) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  struct Destroy {
    cairo_surface_t* surface;
    ~Destroy() { cairo_surface_destroy(surface); }
  } destroy{surface};
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(cairo_status_to_string(cairo_surface_status(surface)));
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  auto dots = Bitmap::white(width, height);
  if (!dots) return dots;
  const auto format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32)
    return std::unexpected(fmt::format("cairo format {}", static_cast<int>(format)));
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t pixel;
      std::memcpy(&pixel, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
      if (format == CAIRO_FORMAT_ARGB32 && (pixel >> 24) != 0xFF)
        return std::unexpected(fmt::format("dot {},{} is not opaque", x, y));
      pixel &= 0xFFFFFF;
      if (pixel != 0 && pixel != 0xFFFFFF)
        return std::unexpected(fmt::format("dot {},{} is neither black nor white: {:06X}", x, y, pixel));
      dots->set_black(x, y, pixel == 0);
    }
  }
  return dots;
}

// The image as the printer has it: ESC/POS widths are whole bytes, so a
// width that is not a multiple of 8 gets white columns on the right.
Bitmap as_printed(const Bitmap& image) {
  auto padded = Bitmap::white((image.width() + 7) / 8 * 8, image.height()).value();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) padded.set_black(x, y, image.black(x, y));
  return padded;
}

void expect_same_dots(const Bitmap& expected, const fs::path& png) {
  SCOPED_TRACE(png.string());
  const auto dots = dots_of_png(png);
  ASSERT_TRUE(dots) << dots.error();
  ASSERT_EQ(dots->width(), expected.width());
  ASSERT_EQ(dots->height(), expected.height());
  for (int y = 0; y < expected.height(); ++y)
    for (int x = 0; x < expected.width(); ++x)
      ASSERT_EQ(dots->black(x, y), expected.black(x, y)) << "dot " << x << "," << y;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST_F(DemoRaster, EachJobBecomesAPngWithTheSameDotsInStreamOrder) {
  // Two receipts, the second in two copies: a narrow one of two bands and a
  // wide one whose width is not whole bytes.
  const auto first = pattern(64, 300, 1);
  const auto second = pattern(203, 40, 2);
  const auto ran = run(joined({escpos(first, {.cut = Cut::full}), escpos(second, {.copies = 2})}));
  ASSERT_EQ(ran.exit_status, exit_written) << ran.err;
  EXPECT_EQ(ran.err, "");
  const auto listed = lines_of(ran.out);
  ASSERT_EQ(listed.size(), 3U) << ran.out;
  const Bitmap expected[] = {first, as_printed(second), as_printed(second)};
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i], (out_ / fmt::format("receipt-{}.png", i + 1)).string());
    expect_same_dots(expected[i], listed[i]);
  }
  EXPECT_EQ(pngs().size(), 3U);
}

TEST_F(DemoRaster, ReadsAFileNamedInsteadOfStandardInput) {
  const auto image = pattern(24, 5, 8);
  const auto ran = run(escpos(image), {.out_folder = out_, .input_named = true});
  ASSERT_EQ(ran.exit_status, exit_written) << ran.err;
  EXPECT_EQ(ran.out, (out_ / "receipt-1.png").string() + "\n");
  expect_same_dots(image, out_ / "receipt-1.png");
}

TEST_F(DemoRaster, EarlierReceiptsInTheFolderAreKept) {
  fs::create_directories(out_);
  std::ofstream(out_ / "receipt-1.png") << "an earlier receipt";
  const auto image = pattern(16, 3, 3);
  const auto ran = run(escpos(image));
  ASSERT_EQ(ran.exit_status, exit_written) << ran.err;
  EXPECT_EQ(ran.out, (out_ / "receipt-2.png").string() + "\n");
  EXPECT_EQ(read_text(out_ / "receipt-1.png"), "an earlier receipt");
  expect_same_dots(image, out_ / "receipt-2.png");
}

TEST_F(DemoRaster, HostileStreamsGiveOneLineAndNoPng) {
  const auto good = escpos(pattern(32, 20, 4));
  auto truncated = good;
  truncated.resize(good.size() / 2);
  // ESC @, then GS v 0 m xL xH yL yH.
  const Bytes huge = {0x1B, '@', 0x1D, 'v', '0', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  const Bytes no_rows = {0x1B, '@', 0x1D, 'v', '0', 0, 4, 0, 0, 0};
  const Bytes header_only = {0x1B, '@', 0x1D, 'v', '0', 0, 4};
  // A band of 1 byte after bands of 4: one image cannot change width.
  const Bytes mixed_widths = {0x1B, '@', 0x1D, 'v', '0', 0, 4, 0, 1, 0, 1, 2, 3, 4, 0x1D, 'v', '0', 0, 1, 0, 1, 0, 9};
  // A good receipt, then one broken part way: none of the run is kept.
  const Bytes good_then_broken = joined({good, truncated});
  const Bytes good_then_junk = joined({good, Bytes{'?'}});
  // 32001 rows in 1-row bands: past the tallest receipt taken.
  Bytes too_tall = {0x1B, '@'};
  for (int row = 0; row < 32001; ++row) too_tall.insert(too_tall.end(), {0x1D, 'v', '0', 0, 1, 0, 1, 0, 0x55});

  const struct {
    const char* name;
    const Bytes& bytes;
    const char* says;
  } cases[] = {
      {"truncated", truncated, "is cut short"},
      {"huge", huge, "out of bounds"},
      {"no rows", no_rows, "out of bounds"},
      {"header only", header_only, "is cut short"},
      {"mixed widths", mixed_widths, "after bands of 4"},
      {"good then broken", good_then_broken, "is cut short"},
      {"good then junk", good_then_junk, "is no command"},
      {"too tall", too_tall, "passes 32000 rows"},
  };
  for (const auto& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    const auto ran = run(hostile.bytes);
    EXPECT_EQ(ran.exit_status, exit_failed);
    EXPECT_EQ(ran.out, "");
    const auto lines = lines_of(ran.err);
    ASSERT_EQ(lines.size(), 1U) << ran.err;
    EXPECT_TRUE(lines[0].starts_with("corvane-demo-raster: not a raster receipt: offset ")) << lines[0];
    EXPECT_NE(lines[0].find(hostile.says), std::string::npos) << lines[0];
    EXPECT_EQ(pngs().size(), 0U);
  }
}

TEST_F(DemoRaster, BytesWithoutARasterSaySoAndWriteNothing) {
  const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"plain text", text("Total 4.20\n")},
      {"a text receipt", text("\x1b@Coffee 2.10\nTotal 2.10\n\x1dV\x01")},
      // Commands the decoder reads, but no image among them.
      {"feed and cut only", {0x1B, '@', 0x1B, 'd', 3, 0x1D, 'V', 0x42, 0}},
      {"ZPL", text("^XA^FO50,50^FDHello^FS^XZ")},
  };
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.name);
    const auto ran = run(plain.bytes);
    EXPECT_EQ(ran.exit_status, exit_no_raster);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "corvane-demo-raster: no raster image in these bytes\n");
    EXPECT_FALSE(fs::exists(out_)) << "a folder made for nothing";
  }
}

TEST_F(DemoRaster, APngThatCannotBeWrittenLeavesNoneOfTheRun) {
  // A small receipt, then one whose PNG (random dots hardly compress)
  // passes the limit: the first, already written, goes too.
  const auto stream = joined({escpos(pattern(8, 2, 6)), escpos(pattern(512, 200, 7))});
  const auto ran = run(stream, {.out_folder = out_, .file_size_limit = 4096});
  EXPECT_EQ(ran.exit_status, exit_failed);
  EXPECT_EQ(ran.out, "");
  const auto lines = lines_of(ran.err);
  ASSERT_EQ(lines.size(), 1U) << ran.err;
  EXPECT_NE(lines[0].find("writing " + (out_ / "receipt-2.png").string()), std::string::npos) << lines[0];
  EXPECT_EQ(pngs().size(), 0U);
}

TEST_F(DemoRaster, AFolderThatCannotBeMadeIsOneLineAndNoPng) {
  std::ofstream(work_ / "a-file") << "not a folder";
  const auto ran = run(escpos(pattern(8, 2, 5)), {.out_folder = work_ / "a-file"});
  EXPECT_EQ(ran.exit_status, exit_failed);
  EXPECT_EQ(ran.out, "");
  const auto lines = lines_of(ran.err);
  ASSERT_EQ(lines.size(), 1U) << ran.err;
  EXPECT_NE(lines[0].find("a-file"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace corvane::raster
