// Which devices are serial ports people can use, and what to call them:
// pure, over plain records that serial_posix.cpp reads from udev, and over
// the port names serial_win32.cpp lists.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bridge/serial.h"

namespace corvane::bridge {

struct TtyAncestor {
  std::string subsystem;  // "usb", "pci", "pnp", "platform", "serial-base", ...
  std::string sysname;    // "serial8250", "0000:00:16.3", "1-1:1.0", ...
};

struct TtyRecord {
  std::string devnode;                            // "/dev/ttyUSB0"; empty when the device has no node
  std::vector<TtyAncestor> ancestors;             // nearest parent first; none for virtual terminals and ptys
  std::map<std::string, std::string> properties;  // the tty's udev properties (ID_MODEL_FROM_DATABASE, ...)
  std::string usb_product;                        // the USB device's own "product" string, when it has one
  std::string usb_manufacturer;                   // and its "manufacturer"
  std::string uart_type;                          // the tty's "type" attribute: "0" when no UART answered there
};

// Whether the tty is a real port: one on a USB, PCI or PnP device, or on a
// platform device. Of the legacy "serial8250" platform device's ttyS* (every
// kernel lists them), only those where a UART was found (type not 0).
bool is_serial_port(const TtyRecord& record);

// The real ports (is_serial_port) among `records`.
// USB ports are named from the hardware database, the device's own strings,
// then its vendor; others by their node. Ordered by node, numbers compared as
// numbers (ttyUSB2 before ttyUSB10).
std::vector<SerialPortEntry> serial_ports_from_records(const std::vector<TtyRecord>& records);

// A name of the kind the Windows listing gives: "COM" (any letter case) and
// a number from 1 to 256 without leading zeros, bare or in the device
// namespace ("\\.\COM10").
bool is_com_port_name(std::string_view name);

// udev's "\x20"-escaped property text (ID_MODEL_ENC) back to its bytes.
std::string decode_udev_escapes(std::string_view text);

}  // namespace corvane::bridge
