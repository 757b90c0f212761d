#include "shell/offline_page.h"

#include <span>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"

namespace corvane::shell {

// The app's icon, built into the program (offline_icon.cpp, made from
// icons/128x128.png at build time): the page loads nothing.
extern const std::span<const unsigned char> offline_icon_png;

namespace {

// Its only script: it is a constant, so the page's policy can allow exactly
// it. It loads the panel on a click of "Try again" and when the countdown,
// if there is one, runs out.
constexpr std::string_view page_script = R"(
const panel = document.body.dataset.panel;
const tryAgain = () => location.replace(panel);
document.getElementById('try-again').addEventListener('click', tryAgain);
let seconds = Number.parseInt(document.body.dataset.retrySeconds ?? '', 10);
const countdown = document.getElementById('countdown');
if (Number.isInteger(seconds) && seconds > 0 && countdown) {
  const tick = () => {
    if (seconds <= 0) { tryAgain(); return; }
    countdown.textContent = String(seconds);
    seconds -= 1;
    setTimeout(tick, 1000);
  };
  tick();
}
)";

constexpr std::string_view page_style = R"(
html { color-scheme: light; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
       font: 16px/1.5 system-ui, sans-serif; color: #1f2933; background: #f5f7fa; }
main { max-width: 36em; padding: 2em; text-align: center; }
h1 { font-size: 1.25em; margin: 0.5em 0 1em; }
.what { font-size: 1.4em; margin: 0 0 0.5em; }
.where { color: #52606d; overflow-wrap: anywhere; }
button { font: inherit; font-size: 1.2em; padding: 0.6em 2em; margin: 1em 0; border: 0; border-radius: 6px;
         color: #fff; background: #2563eb; cursor: pointer; }
button:focus-visible { outline: 3px solid #93c5fd; outline-offset: 2px; }
.note { color: #52606d; }
)";

// Encoded once: the page may be shown again every few seconds.
const std::string& icon_base64() {
  static const std::string encoded = base::encode_base64(offline_icon_png);
  return encoded;
}

}  // namespace

std::string_view unavailable_sentence(Unavailable why) {
  switch (why) {
    case Unavailable::Offline: return "This computer is not connected to the network.";
    case Unavailable::NameNotFound: return "The panel's server could not be found.";
    case Unavailable::Refused: return "The panel's server refused the connection.";
    case Unavailable::TimedOut: return "The panel's server did not answer in time.";
    case Unavailable::NotPrivate: return "The connection to the panel is not private: its certificate was not accepted.";
    case Unavailable::Other: return "The panel could not be loaded.";
    case Unavailable::StoppedWorking: return "The panel stopped working twice in a short time.";
    case Unavailable::StoppedAnswering: return "The panel stopped answering twice in a short time.";
  }
  return "The panel could not be loaded.";
}

std::string offline_title(std::string_view product_name) {
  return fmt::format("{}: the panel is unavailable", product_name);
}

std::string offline_page_html(const OfflinePage& page) {
  const std::string product = base::html_escaped(page.product_name);
  std::string retry_attribute;
  std::string note;
  if (page.retry_in_seconds && *page.retry_in_seconds > 0) {
    retry_attribute = fmt::format(" data-retry-seconds=\"{}\"", *page.retry_in_seconds);
    note = fmt::format(
        "<p class=\"note\">{} tries again by itself in <span id=\"countdown\">{}</span> s, "
        "and as soon as the network comes back.</p>",
        product, *page.retry_in_seconds);
  }
  return fmt::format(
      R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; form-action 'none'">
<title>{title}</title>
<style>{style}</style></head>
<body data-panel="{panel}"{retry}>
<main>
<img src="data:image/png;base64,{icon}" width="64" height="64" alt="">
<h1>{product}</h1>
<p class="what">{what}</p>
<p class="where">Address tried: {address}</p>
<button type="button" id="try-again" autofocus>Try again</button>
{note}
</main>
<script>{script}</script>
</body></html>
)",
      fmt::arg("title", base::html_escaped(offline_title(page.product_name))), fmt::arg("style", page_style),
      fmt::arg("panel", base::html_escaped(page.panel_address)), fmt::arg("retry", retry_attribute),
      fmt::arg("icon", icon_base64()), fmt::arg("product", product),
      fmt::arg("what", base::html_escaped(unavailable_sentence(page.why))),
      fmt::arg("address", base::html_escaped(page.address_tried)), fmt::arg("note", note),
      fmt::arg("script", page_script));
}

}  // namespace corvane::shell
