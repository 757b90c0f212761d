// What update_peers.sh made for this run: the server's origin and served
// folder, its certificate and another one, and the minisign samples. The
// folder comes from CORVANE_TEST_UPDATE_PEERS (a Z: path under Wine).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/base64_encode.h"

namespace corvane::test_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return std::move(contents).str();
}

inline void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

struct UpdatePeers {
  std::filesystem::path dir;
  std::string origin;                       // "https://host:port", no slash at the end
  std::filesystem::path served;             // what the server serves
  std::filesystem::path certificate;        // the server's
  std::filesystem::path other_certificate;  // the same names, another key
  std::filesystem::path samples;            // package.bin, *.minisig, release.pub, other.pub

  // Empty `dir` when the environment names no folder.
  static UpdatePeers from_environment() {
    UpdatePeers peers;
    const char* folder = std::getenv("CORVANE_TEST_UPDATE_PEERS");
    if (folder == nullptr || *folder == '\0') return peers;
    peers.dir = folder;
    peers.origin = read_file(peers.dir / "origin");
    while (!peers.origin.empty() && (peers.origin.back() == '\n' || peers.origin.back() == '\r'))
      peers.origin.pop_back();
    peers.served = peers.dir / "served";
    peers.certificate = peers.dir / "cert.pem";
    peers.other_certificate = peers.dir / "other-cert.pem";
    peers.samples = peers.dir / "samples";
    return peers;
  }

  std::string sample(std::string_view name) const { return read_file(samples / name); }
  // A public key as the updater settings carry it: the base64 of the whole file.
  std::string pubkey(std::string_view name = "release.pub") const { return base64(sample(name)); }
  std::vector<std::string> requests() const { return lines_of(read_file(served / "requests.log")); }
};

}  // namespace corvane::test_support
