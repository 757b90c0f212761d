#include <gtest/gtest.h>

#include "bridge/serial_listing.h"

namespace corvane::bridge {
namespace {

// Parent chains as udev reports them on current kernels (nearest first).
const std::vector<TtyAncestor> usb_chain = {
    {"usb-serial", "ttyUSB0"}, {"usb", "1-1:1.0"}, {"usb", "1-1"}, {"usb", "usb1"}, {"pci", "0000:00:14.0"}};
const std::vector<TtyAncestor> pci_chain = {
    {"serial-base", "0000:00:16.3:0.0"}, {"serial-base", "0000:00:16.3:0"}, {"pci", "0000:00:16.3"}};
const std::vector<TtyAncestor> pnp_chain = {{"serial-base", "00:05:0.0"}, {"serial-base", "00:05:0"}, {"pnp", "00:05"}};
const std::vector<TtyAncestor> placeholder_chain = {
    {"serial-base", "serial8250:0.3"}, {"serial-base", "serial8250:0"}, {"platform", "serial8250"}};
const std::vector<TtyAncestor> board_uart_chain = {{"platform", "fe201000.serial"}};

TtyRecord tty(std::string devnode, std::vector<TtyAncestor> ancestors,
              std::map<std::string, std::string> properties = {}, std::string usb_product = "",
              std::string usb_manufacturer = "", std::string uart_type = "") {
  return TtyRecord{std::move(devnode),     std::move(ancestors),        std::move(properties),
                   std::move(usb_product), std::move(usb_manufacturer), std::move(uart_type)};
}

TEST(SerialListing, KeepsRealPortsAndNamesThem) {
  const std::vector<TtyRecord> records = {
      tty("/dev/ttyS3", placeholder_chain, {}, "", "", "0"),
      tty("/dev/ttyS2", placeholder_chain, {}, "", "", "4"),  // a legacy port where a 16550A answered
      tty("/dev/ttyUSB1", usb_chain,
          {{"ID_VENDOR_FROM_DATABASE", "Prolific Technology, Inc."}, {"ID_VENDOR", "Prolific"}}),
      tty("/dev/tty0", {}),
      tty("/dev/ttyS4", pci_chain, {{"ID_MODEL_FROM_DATABASE", "Serial controller"}}),
      tty("/dev/ttyUSB0", usb_chain,
          {{"ID_MODEL_FROM_DATABASE", "FT232 Serial (UART) IC"}, {"ID_MODEL", "FT232R_USB_UART"}}, "FT232R USB UART",
          "FTDI"),
      tty("/dev/ttyS0", pnp_chain, {}, "", "", "4"),
      tty("", usb_chain, {{"ID_MODEL_FROM_DATABASE", "no node"}}),
      tty("/dev/ttyS1", placeholder_chain, {}, "", "", "0"),
      tty("/dev/ttyS5", placeholder_chain),
      tty("/dev/ttyAMA0", board_uart_chain),
  };
  const std::vector<SerialPortEntry> expected = {
      {"/dev/ttyAMA0", "/dev/ttyAMA0"},
      {"/dev/ttyS0", "/dev/ttyS0"},
      {"/dev/ttyS2", "/dev/ttyS2"},
      {"/dev/ttyS4", "/dev/ttyS4"},
      {"/dev/ttyUSB0", "FT232 Serial (UART) IC"},
      {"/dev/ttyUSB1", "Prolific Technology, Inc."},
  };
  EXPECT_EQ(serial_ports_from_records(records), expected);
}

TEST(SerialListing, UsbNameFallsBackInOrder) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> properties;
    std::string product;
    std::string manufacturer;
    std::string name;
  };
  const Case cases[] = {
      {"device's own product string", {{"ID_MODEL", "FT232R_USB_UART"}, {"ID_VENDOR", "FTDI"}}, " FT232R USB UART ",
       "FTDI", "FT232R USB UART"},
      {"encoded model decoded",
       {{"ID_MODEL_ENC", "USB\\x20Serial\\x20\\x5cPort"}, {"ID_MODEL", "USB_Serial_Port"}},
       "",
       "",
       "USB Serial \\Port"},
      {"udev model as is", {{"ID_MODEL", "USB_Serial"}, {"ID_VENDOR", "Acme"}}, "", "", "USB_Serial"},
      {"vendor from the database", {{"ID_VENDOR_FROM_DATABASE", "QinHeng Electronics"}, {"ID_VENDOR", "1a86"}}, "",
       "", "QinHeng Electronics"},
      {"manufacturer string", {{"ID_VENDOR", "1a86"}}, "", "wch.cn", "wch.cn"},
      {"encoded vendor", {{"ID_VENDOR_ENC", "Acme\\x20Ltd"}, {"ID_VENDOR", "Acme_Ltd"}}, "", "", "Acme Ltd"},
      {"blank texts skipped", {{"ID_MODEL_FROM_DATABASE", "  "}, {"ID_VENDOR", "Acme"}}, "", "", "Acme"},
      {"nothing at all", {}, "", "", "/dev/ttyACM0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TtyRecord> records = {tty("/dev/ttyACM0", usb_chain, c.properties, c.product, c.manufacturer)};
    const auto ports = serial_ports_from_records(records);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].name, c.name);
  }
}

TEST(SerialListing, OrdersNumbersByValue) {
  std::vector<TtyRecord> records;
  for (const char* node : {"/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyUSB2", "/dev/ttyUSB1"}) {
    records.push_back(tty(node, usb_chain));
  }
  std::vector<std::string> order;
  for (const auto& port : serial_ports_from_records(records)) order.push_back(port.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
}

TEST(SerialListing, UdevEscapes) {
  EXPECT_EQ(decode_udev_escapes("A\\x20B\\x2fC"), "A B/C");
  EXPECT_EQ(decode_udev_escapes("trailing\\x2"), "trailing\\x2");
  EXPECT_EQ(decode_udev_escapes("not\\xZZhex"), "not\\xZZhex");
}

TEST(SerialListing, ComPortNames) {
  for (const std::string_view name : {"COM1", "COM7", "com3", "Com10", "COM99", "COM256", "\\\\.\\COM12"}) {
    EXPECT_TRUE(is_com_port_name(name)) << name;
  }
  const std::string_view refused[] = {"",
                                      "COM",
                                      "COM0",
                                      "COM01",
                                      "COM257",
                                      "COM1000",
                                      "COM1:",
                                      "COM1 ",
                                      " COM1",
                                      "COM1.txt",
                                      "COMX",
                                      "LPT1",
                                      "NUL",
                                      "CON",
                                      "CONOUT$",
                                      "\\\\?\\COM1",
                                      "\\\\server\\COM1",
                                      "\\\\.\\",
                                      "/dev/ttyS0",
                                      "\\\\.\\pipe\\spooler",
                                      "Z:\\tmp\\COM1"};
  for (const std::string_view name : refused) EXPECT_FALSE(is_com_port_name(name)) << name;
  EXPECT_FALSE(is_com_port_name(std::string_view("COM\0001", 5)));
}

}  // namespace
}  // namespace corvane::bridge
