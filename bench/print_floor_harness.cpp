// The floor a print_html job is measured against: a bare WebKitGTK view that
// already shows the document prints it to the printer, again and again, with
// nothing else around it. Prints the median, min and max of the time from the
// print call to WebKit's "finished", and the memory it holds: showing the
// document, idle, before its prints, and after them.
//   print_floor_harness printer runs [a4]
// "a4": the two-page A4 invoice on A4 paper, in place of the 80 mm receipt.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/receipt.h"
#include "bench/resident_memory.h"

namespace {

struct Floor {
  WebKitWebView* view = nullptr;
  std::string printer;
  int runs = 0;
  std::vector<double> times;
  std::chrono::steady_clock::time_point started;
  bool failed = false;
  bool a4 = false;
};

void print_once(Floor& floor);

void on_finished(WebKitPrintOperation* operation, gpointer data) {
  auto& floor = *static_cast<Floor*>(data);
  floor.times.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - floor.started).count());
  g_object_unref(operation);
  if (static_cast<int>(floor.times.size()) < floor.runs && !floor.failed) {
    print_once(floor);
  } else {
    gtk_main_quit();
  }
}

void on_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  std::fprintf(stderr, "print failed: %s\n", error != nullptr ? error->message : "?");
  static_cast<Floor*>(data)->failed = true;
}

void print_once(Floor& floor) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, floor.printer.c_str());
  GtkPaperSize* paper = floor.a4 ? gtk_paper_size_new(GTK_PAPER_NAME_A4)
                                 : gtk_paper_size_new_custom("receipt", "receipt", 80, 172, GTK_UNIT_MM);
  GtkPageSetup* page = gtk_page_setup_new();
  gtk_page_setup_set_paper_size(page, paper);
  for (auto margin : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin, gtk_page_setup_set_left_margin,
                      gtk_page_setup_set_right_margin})
    margin(page, 0, GTK_UNIT_MM);
  WebKitPrintOperation* operation = webkit_print_operation_new(floor.view);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, page);
  g_signal_connect(operation, "finished", G_CALLBACK(on_finished), &floor);
  g_signal_connect(operation, "failed", G_CALLBACK(on_failed), &floor);
  floor.started = std::chrono::steady_clock::now();
  webkit_print_operation_print(operation);
  g_object_unref(page);
  gtk_paper_size_free(paper);
  g_object_unref(settings);
}

// Idle for as long as the shell's benchmark lets its app stand before the
// first job, then the prints.
void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_timeout_add(
      1500,
      +[](gpointer floor) -> gboolean {
        std::printf("idle, the document shown: %s\n", corvane::bench::resident_memory().c_str());
        print_once(*static_cast<Floor*>(floor));
        return G_SOURCE_REMOVE;
      },
      data);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Floor floor;
  floor.printer = argc > 1 ? argv[1] : "corvane-pdf";
  floor.runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  floor.a4 = argc > 3 && std::string_view(argv[3]) == "a4";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), floor.a4 ? 794 : 302, floor.a4 ? 1000 : 600);
  floor.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor.view));
  g_signal_connect(floor.view, "load-changed", G_CALLBACK(on_load), &floor);
  gtk_widget_show_all(window);
  const std::string document = floor.a4 ? corvane::bench::a4_invoice_html() : corvane::bench::receipt_html();
  webkit_web_view_load_html(floor.view, document.c_str(), "file:///");
  gtk_main();
  if (floor.failed || floor.times.empty()) return 1;
  std::vector<double> sorted = floor.times;
  std::ranges::sort(sorted);
  std::printf("floor: a shown %s printed %zu times: median %.0f ms (min %.0f, max %.0f)\n",
              floor.a4 ? "A4 invoice" : "receipt", sorted.size(), sorted[sorted.size() / 2], sorted.front(),
              sorted.back());
  std::printf("after them: %s\n", corvane::bench::resident_memory().c_str());
  return 0;
}
