// Windows serial output under Wine, where COM7 is a pseudo-terminal whose
// other end the fixture copies into CORVANE_SERIAL_WINE_DIR/received, and
// COM8 one whose other end is a scale answering "W" with its weight.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/serial.h"

namespace corvane::bridge {
namespace {

// The fixture's folder as Wine sees the host's file system (Z: is /).
std::filesystem::path fixture_dir() {
  std::string path = "Z:" CORVANE_SERIAL_WINE_DIR;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string file_text(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return {};
  std::string text(size, '\0');
  std::ifstream(path, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

TEST(SerialWine, BytesReachTheMappedPort) {
  std::vector<std::uint8_t> data;
  for (int repeat = 0; repeat < 16; ++repeat) {
    for (int value = 0; value < 256; ++value) data.push_back(static_cast<std::uint8_t>(value));
  }
  const auto written = write_serial("COM7", 9600, data);
  ASSERT_TRUE(written) << written.error().message;

  // The host-side reader copies what arrives; give it a while to catch up.
  const auto received_path = fixture_dir() / "received";
  std::string received;
  for (int attempt = 0; attempt < 500 && received.size() < data.size(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    received = file_text(received_path);
  }
  EXPECT_EQ(received, std::string(data.begin(), data.end()));
}

TEST(SerialWine, MissingPortIsNoDeviceWithTheSystemMessage) {
  const auto written = write_serial("COM42", 9600, std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ErrorCode::no_device);
  const std::string& message = written.error().message;
  ASSERT_TRUE(message.starts_with("COM42: ")) << message;
  const std::string text = message.substr(7);
  EXPECT_FALSE(text.empty());
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  EXPECT_FALSE(is_space(text.front()) || is_space(text.back())) << message;
}

// Only names of the kind the listing gives are opened: files, pipes and
// other devices are refused by name, whether or not they exist.
TEST(SerialWine, RefusesWhatIsNoComPort) {
  const auto file = fixture_dir() / "receipt.txt";
  std::ofstream(file) << "keep me";
  for (const std::string& path : {file.string(), std::string("\\\\.\\pipe\\corvane-serial"), std::string("NUL"),
                                  std::string("CONOUT$"), std::string("\\\\?\\COM7"), std::string("COM7:")}) {
    SCOPED_TRACE(path);
    const auto written = write_serial(path, 9600, std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), (Error{path + ": not a serial port", ErrorCode::failed}));
  }
  EXPECT_EQ(file_text(file), "keep me");
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The weight line and nothing after it; a request the scale does not know
// gets no answer, which is no error once the time is up. (Wine's comm reads
// wait out their time before returning what came; Windows returns at the
// first bytes, as the COMMTIMEOUTS documentation says. Either way the answer
// is the same.)
TEST(SerialWine, AScaleAnswersItsWeight) {
  const ReadLimit line{.max = 64, .until = bytes_of("\r\n"), .timeout = std::chrono::milliseconds(2000)};
  const auto answer = exchange_serial("COM8", 9600, bytes_of("W"), line);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (Exchanged{bytes_of("  1.234 kg\r\n"), true}));

  const ReadLimit short_wait{.max = 64, .until = bytes_of("\r\n"), .timeout = std::chrono::milliseconds(100)};
  const auto silence = exchange_serial("COM8", 9600, bytes_of("Z"), short_wait);
  ASSERT_TRUE(silence) << silence.error().message;
  EXPECT_EQ(*silence, Exchanged{});
}

TEST(SerialWine, ListingSucceeds) {
  const auto ports = list_serial_ports();
  ASSERT_TRUE(ports) << ports.error().message;
  for (const auto& port : *ports) EXPECT_TRUE(port.path.starts_with("COM")) << port.path;
}

}  // namespace
}  // namespace corvane::bridge
