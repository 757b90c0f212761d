// A minisign key made for the fuzz targets (its secret half was thrown away),
// and the package its seed signatures sign: a seed that verifies lets the
// fuzzer start from inputs that pass every check.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace corvane::fuzz {

// base64 of the public key file, key id 94AA0014733FC269.
inline constexpr std::string_view fuzz_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTRBQTAwMTQ3MzNGQzI2OQpSV1Jwd2o5ekZBQ3FsTkx3T1V4NkcySEdWSCtn"
    "cE9qdG0wV2YvZ1FyakR6bUpTSXViVSt2aXdTNAo=";

// The seed signatures cover these bytes with the trusted comment
// "timestamp:1700000000 file:package version:0.10.13".
inline constexpr std::string_view fuzz_package = "corvane update package\n";
inline constexpr std::string_view fuzz_signed_version = "0.10.13";

}  // namespace corvane::fuzz
