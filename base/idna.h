// Host names to ASCII: what the URL parser needs to turn an internationalised
// domain into the form the network stack and origin comparisons use.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvane::base {

// The WHATWG URL Standard's "domain to ASCII" with beStrict=false, on a
// UTF-8 domain that has already been percent-decoded. An ASCII domain is only
// lowercased: browsers accept ASCII labels (even malformed "xn--" ones), so
// the panel must too. Anything else goes through uts46_to_ascii, and an empty
// result is a failure. The error is a short lower-case reason.
std::expected<std::string, std::string> domain_to_ascii(std::string_view utf8_domain);

// UTS #46 ToASCII with the options the URL Standard uses: non-transitional,
// CheckHyphens=false, CheckBidi=true, CheckJoiners=true,
// UseSTD3ASCIIRules=false, VerifyDnsLength=false. One implementation per
// platform (ICU on Linux, normaliz on Windows).
std::expected<std::string, std::string> uts46_to_ascii(std::string_view utf8_domain);

}  // namespace corvane::base
