#include "updater/check_record.h"

#include <fstream>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/json.h"
#include "system/private_file.h"

namespace corvane::updater {
namespace {

constexpr std::size_t max_record_bytes = 16 * 1024;
constexpr std::size_t max_text_bytes = 500;

}  // namespace

std::string record_time(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(when));
}

std::expected<void, std::string> write_check_record(const std::filesystem::path& folder, const CheckRecord& record) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("cannot make `{}`: {}", folder.string(), error.message()));
  const base::Json document = {{"time", record.time}, {"outcome", record.outcome.substr(0, max_text_bytes)}};
  // Dumped with replacement: an error text may carry bytes that are not UTF-8.
  const std::string text = document.dump(-1, ' ', false, base::Json::error_handler_t::replace) + "\n";
  if (auto written = system::write_private_file(folder / std::string(check_record_file), text); !written) {
    return std::unexpected(written.error().text);
  }
  return {};
}

std::expected<std::optional<CheckRecord>, std::string> read_check_record(const std::filesystem::path& folder) {
  const auto path = folder / std::string(check_record_file);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  std::string text(max_record_bytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!file && !file.eof()) return std::unexpected(fmt::format("cannot read `{}`", path.string()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  const auto document = base::parse_json(text);
  const auto string_member = [&](std::string_view name) -> std::optional<std::string> {
    if (!document || !document->is_object()) return std::nullopt;
    const auto member = document->find(name);
    if (member == document->end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>().substr(0, max_text_bytes);
  };
  auto time = string_member("time");
  auto outcome = string_member("outcome");
  if (!time || !outcome) return std::unexpected(fmt::format("`{}` is not a check record", path.string()));
  return CheckRecord{std::move(*time), std::move(*outcome)};
}

}  // namespace corvane::updater
