// What the printing benchmarks print: a typical 80 mm receipt (a heading, 25
// table rows and a total, 487 pt long) and an A4 invoice of two pages.
#pragma once

#include <string>

#include <fmt/format.h>

namespace corvane::bench {

inline std::string receipt_html() {
  std::string lines;
  for (int item = 1; item <= 25; ++item) {
    lines += fmt::format("<tr><td>Item {}</td><td class=n>{}</td><td class=n>{} IRR</td></tr>", item, item % 3 + 1,
                         item * 125000);
  }
  return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><style>
body {{ margin: 0; font: 12px monospace; }} h1 {{ font-size: 16px; text-align: center; margin: 4px 0; }}
table {{ width: 100%; border-collapse: collapse; }} .n {{ text-align: right; }}
</style></head><body><h1>Corvane Cafe</h1><p>Order 1042 - till 3</p><table>{}</table>
<p class=n><b>Total 40625000 IRR</b></p><p>Thank you</p></body></html>)",
                     lines);
}

// 80 rows of 20 CSS pixels and a heading: two A4 pages, whatever the margins.
inline std::string a4_invoice_html() {
  std::string lines;
  for (int item = 1; item <= 80; ++item) {
    lines += fmt::format("<tr><td>Article {}</td><td>Supplier {}</td><td class=n>{}</td><td class=n>{} IRR</td></tr>",
                         item, item % 7 + 1, item % 5 + 1, item * 98000);
  }
  return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><style>
body {{ margin: 0; font: 13px sans-serif; }} h1 {{ font-size: 22px; }}
table {{ width: 100%; border-collapse: collapse; }} td {{ height: 19px; border-bottom: 1px solid #ccc; }}
.n {{ text-align: right; }}
</style></head><body><h1>Corvane Cafe - invoice 2291</h1><p>Supplier statement, December</p><table>{}</table>
<p class=n><b>Total 317520000 IRR</b></p></body></html>)",
                     lines);
}

}  // namespace corvane::bench
