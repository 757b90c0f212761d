// UTS #46 ToASCII through ICU's UTS46 API.
#include "base/idna.h"

#include <unicode/uidna.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace corvane::base {
namespace {

struct UidnaCloser {
  void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
};
using UidnaOwner = std::unique_ptr<UIDNA, UidnaCloser>;

// ICU documents a UTS46 instance as immutable and safe to share between
// threads, so one is opened on first use and kept for the process.
const UIDNA* shared_uts46() {
  static const UidnaOwner instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UidnaOwner idna{uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status)};
    if (U_FAILURE(status)) idna.reset();
    return idna;
  }();
  return instance.get();
}

// ICU always checks hyphens and DNS lengths; the URL Standard asks for
// CheckHyphens=false and VerifyDnsLength=false, so those findings are not errors.
constexpr std::uint32_t kToleratedErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

UIDNAInfo fresh_info() {
  UIDNAInfo info{};
  info.size = static_cast<std::int16_t>(sizeof(UIDNAInfo));
  return info;
}

}  // namespace

std::expected<std::string, std::string> uts46_to_ascii(std::string_view utf8_domain) {
  const UIDNA* idna = shared_uts46();
  if (idna == nullptr) return std::unexpected(std::string("international domain names are unsupported"));
  if (utf8_domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    return std::unexpected(std::string("domain name too long"));
  }
  const auto input_length = static_cast<std::int32_t>(utf8_domain.size());

  // Punycode is usually no longer than the UTF-8 it encodes; retry once if it is.
  std::string ascii(utf8_domain.size() + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = fresh_info();
  std::int32_t length = uidna_nameToASCII_UTF8(idna, utf8_domain.data(), input_length, ascii.data(),
                                               static_cast<std::int32_t>(ascii.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    ascii.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    info = fresh_info();
    length = uidna_nameToASCII_UTF8(idna, utf8_domain.data(), input_length, ascii.data(), length, &info, &status);
  }
  if (U_FAILURE(status) || (info.errors & ~kToleratedErrors) != 0) {
    return std::unexpected(std::string("invalid international domain name"));
  }
  ascii.resize(static_cast<std::size_t>(length));
  return ascii;
}

}  // namespace corvane::base
