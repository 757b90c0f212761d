// What the platform tests run against: a private Xvfb display, per-process
// home and XDG folders, loopback HTTP servers for the test pages, and a
// bounded run of the app.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"

namespace corvane::platform::test {

// Per-process temporary HOME and XDG folders (set before GTK or GLib reads
// them) and a quiet GTK on one display system: X11, or Wayland when
// CORVANE_TEST_DISPLAY is "wayland". Returns the temporary root.
std::string prepare_environment();
void remove_environment();

// Starts this process's own Xvfb on a free display (it picks the number
// itself, so concurrent test processes never collide) and points DISPLAY at
// it; on Wayland a headless Weston on a socket named after the process, and
// WAYLAND_DISPLAY. Idempotent; the server stops when the process exits.
void ensure_display();

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port. Pages are served
// from memory; GET /report?<text> records the decoded text and passes it to
// the report handler (on the server's thread). It also serves as a web
// view's HTTP proxy: a request for an absolute address is routed by that
// address without its query ("http://panel.test/page").
class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;  // or the absolute address, for a proxied request
    std::string head;  // the request line and the header fields
  };

  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:PORT"

  void page(const std::string& path, std::string html);
  void redirect(const std::string& path, std::string location);
  // Answers 401 with a Basic challenge (realm "receipts"), or `body` to a
  // request whose Authorization is Basic with `user:password` in base64.
  void guard(const std::string& path, std::string basic_credentials, std::string body);
  void on_report(std::function<void(const std::string&)> handler);

  std::vector<std::string> requested_paths() const;
  std::vector<Request> requests() const;
  std::vector<std::string> reports() const;

 private:
  struct Route {
    int status;
    std::string body;         // for 200, and a guarded page's
    std::string location;     // for 302
    std::string credentials;  // for 401: the Basic credentials it takes
  };
  void accept_loop();
  void serve(int connection);

  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Request> requested_;
  std::vector<std::string> reports_;
  std::function<void(const std::string&)> report_handler_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Runs the app; a watchdog ends the run (status 124) and fails the test if
// it has not ended by itself within `limit_seconds`.
int run_bounded(App& app, RunEventHandler on_event = {}, unsigned limit_seconds = 60);

// The WebKit web processes this process started and that still run: its
// descendants named WebKitWebProcess, also inside a sandbox's wrapper.
std::vector<pid_t> web_processes();

// Sends `signal` to each of web_processes(), as a crash or the task manager
// would end them. Returns how many there were.
int signal_web_processes(int signal);

// Replaces every "{{NAME}}" in `text`.
std::string fill(std::string text, const std::map<std::string, std::string>& values);

// Runs `program` with `arguments` and returns its standard output (a test
// helper for xprop/xwininfo; call it off the UI thread).
std::string capture_output(const std::vector<std::string>& command);

}  // namespace corvane::platform::test
