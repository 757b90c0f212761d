// ReportEventW to the Application log under the source "Corvane". An
// unregistered source still logs: Event Viewer then says the event's
// description is not found, and shows the line after that notice.
#include "system/event_log.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace corvane::system {
namespace {

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The source's handle, opened at the first line and kept for the run.
class EventSource {
 public:
  EventSource() : handle_(RegisterEventSourceW(nullptr, std::wstring(event_source).c_str())) {}
  ~EventSource() {
    if (handle_ != nullptr) DeregisterEventSource(handle_);
  }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

constexpr DWORD support_line_event = 1;

}  // namespace

std::expected<void, base::IoError> write_support_line(std::string_view line) {
  const std::string text = std::string(line) + '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  static const EventSource source;
  if (source.get() == nullptr) return std::unexpected(base::os_error(static_cast<int>(GetLastError())));
  // The log takes at most 31,839 characters per string; a line is far shorter,
  // but one from outside is cut all the same.
  std::wstring wide = to_wide(line.substr(0, 8000));
  const wchar_t* strings[] = {wide.c_str()};
  if (!ReportEventW(source.get(), EVENTLOG_WARNING_TYPE, 0, support_line_event, nullptr, 1, 0, strings, nullptr)) {
    return std::unexpected(base::os_error(static_cast<int>(GetLastError())));
  }
  return {};
}

}  // namespace corvane::system
