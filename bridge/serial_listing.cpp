/*
 * Turns tty records into the sorted, labelled list of ports, without touching a device. Each
 * record must pass is_serial_port; those that do get a label, taken from USB data or else the
 * device node, and are then sorted by node. The same test decides which devices serial_posix.cpp
 * agrees to open, so loosening it also widens what can be written to. No function here keeps state
 * between calls.
 */
#include "bridge/serial_listing.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>

namespace corvane::bridge {

namespace {

bool is_usb(const TtyRecord& record) {
  return std::ranges::any_of(record.ancestors, [](const TtyAncestor& ancestor) { return ancestor.subsystem == "usb"; });
}

std::string trim_spaces(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A missing property and a blank one both give nullopt, so the caller moves on to its next
// candidate. Decoding comes before trimming because an escaped space can only be trimmed once it
// is a real one.
std::optional<std::string> property(const TtyRecord& record, const char* key, bool escaped = false) {
  const auto found = record.properties.find(key);
  if (found == record.properties.end()) return std::nullopt;
  auto text = trim_spaces(escaped ? decode_udev_escapes(found->second) : found->second);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string usb_port_name(const TtyRecord& record) {
  // Most specific first: the hardware database, the device's own strings, then udev's
  // encoded copies of them (ID_MODEL has spaces turned into underscores), then the vendor.
  const std::optional<std::string> candidates[] = {
      property(record, "ID_MODEL_FROM_DATABASE"),
      record.usb_product.empty() ? std::nullopt : std::optional(trim_spaces(record.usb_product)),
      property(record, "ID_MODEL_ENC", true),
      property(record, "ID_MODEL"),
      property(record, "ID_VENDOR_FROM_DATABASE"),
      record.usb_manufacturer.empty() ? std::nullopt : std::optional(trim_spaces(record.usb_manufacturer)),
      property(record, "ID_VENDOR_ENC", true),
      property(record, "ID_VENDOR"),
  };
  for (const auto& candidate : candidates) {
    // A USB string made only of spaces trims to an optional holding empty text, hence the second
    // test.
    if (candidate && !candidate->empty()) return *candidate;
  }
  return record.devnode;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "/dev/ttyUSB2" before "/dev/ttyUSB10": runs of digits compare by value.
bool natural_less(std::string_view left, std::string_view right) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    if (is_digit(left[i]) && is_digit(right[j])) {
      const std::size_t left_start = i;
      const std::size_t right_start = j;
      while (i < left.size() && is_digit(left[i])) ++i;
      while (j < right.size() && is_digit(right[j])) ++j;
      auto left_number = left.substr(left_start, i - left_start);
      auto right_number = right.substr(right_start, j - right_start);
      while (left_number.size() > 1 && left_number.front() == '0') left_number.remove_prefix(1);
      while (right_number.size() > 1 && right_number.front() == '0') right_number.remove_prefix(1);
      // With leading zeros gone, the longer run is the larger number, so 2 sorts before 10 without
      // a conversion that could overflow. Runs of equal length compare correctly as text.
      if (left_number.size() != right_number.size()) return left_number.size() < right_number.size();
      if (left_number != right_number) return left_number < right_number;
      // Runs of equal value, even 07 and 7, are a tie, and the text after them decides.
      continue;
    }
    if (left[i] != right[j]) return left[i] < right[j];
    ++i;
    ++j;
  }
  // At least one side is used up here; a left side that is a prefix of the right sorts first.
  return left.size() - i < right.size() - j;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_serial_port(const TtyRecord& record) {
  if (record.devnode.empty()) return false;
  for (const auto& ancestor : record.ancestors) {
    if (ancestor.subsystem == "usb" || ancestor.subsystem == "pci" || ancestor.subsystem == "pnp") return true;
    if (ancestor.subsystem == "platform") {
      // The nearest ancestor of a known subsystem settles the answer: a serial8250 tty whose type
      // is "0" or empty is refused without looking further up. Other subsystems are passed over.
      return ancestor.sysname != "serial8250" || (!record.uart_type.empty() && record.uart_type != "0");
    }
  }
  return false;
}

bool is_com_port_name(std::string_view name) {
  if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
  // "COM" plus one to three digits, which also keeps the number below at 999 or less, so it cannot
  // overflow.
  if (name.size() < 4 || name.size() > 6) return false;
  const auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  if (upper(name[0]) != 'C' || upper(name[1]) != 'O' || upper(name[2]) != 'M') return false;
  const std::string_view digits = name.substr(3);
  if (digits.front() == '0' || !std::ranges::all_of(digits, is_digit)) return false;
  int number = 0;
  for (const char digit : digits) number = number * 10 + (digit - '0');
  return number <= 256;
}

std::string decode_udev_escapes(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text; a cut-off or malformed escape is copied as it
    // stands. For "\x20", 2 * 16 + 0 gives 32, a space.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int high = hex_value(text[i + 2]);
      const int low = hex_value(text[i + 3]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 3;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

std::vector<SerialPortEntry> serial_ports_from_records(const std::vector<TtyRecord>& records) {
  std::vector<SerialPortEntry> ports;
  for (const auto& record : records) {
    if (!is_serial_port(record)) continue;
    ports.push_back(SerialPortEntry{record.devnode, is_usb(record) ? usb_port_name(record) : record.devnode});
  }
  std::ranges::sort(ports, [](const SerialPortEntry& left, const SerialPortEntry& right) {
    return natural_less(left.path, right.path);
  });
  return ports;
}

}  // namespace corvane::bridge
