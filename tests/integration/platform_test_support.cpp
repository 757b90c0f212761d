#include "platform_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::platform::test {

namespace {

std::string temporary_root;
pid_t display_process = -1;

void stop_display() {
  if (display_process <= 0) return;
  kill(display_process, SIGTERM);
  waitpid(display_process, nullptr, 0);
  display_process = -1;
}

// CORVANE_TEST_DISPLAY=wayland: the windows go to a headless Weston instead.
bool on_wayland() {
  const char* display = std::getenv("CORVANE_TEST_DISPLAY");
  return display != nullptr && std::string_view(display) == "wayland";
}

// Standard output and error to /dev/null, then the program; in a child.
[[noreturn]] void exec_quietly(const std::vector<std::string>& command) {
  const int quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, STDERR_FILENO);
  dup2(quiet, STDOUT_FILENO);
  std::vector<char*> arguments;
  for (const auto& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  execvp(arguments[0], arguments.data());
  _exit(127);
}

// A headless Weston on a socket of its own in XDG_RUNTIME_DIR; ready once the
// socket is there.
void start_weston() {
  const std::string socket = "corvane-test-" + std::to_string(getpid());
  const std::vector<std::string> command = {
      "weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0", "--width=1920",
      "--height=1080"};
  const pid_t child = fork();
  if (child == 0) exec_quietly(command);
  if (child < 0) throw std::runtime_error("fork");
  display_process = child;
  const auto path = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / socket;
  for (int tries = 0; tries < 300 && !std::filesystem::exists(path); ++tries) {
    if (waitpid(child, nullptr, WNOHANG) == child) break;
    usleep(50'000);
  }
  if (!std::filesystem::exists(path)) throw std::runtime_error("weston did not start");
  setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
}

void write_all(int descriptor, const std::string& data) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t result = ::send(descriptor, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (result <= 0) return;
    written += static_cast<std::size_t>(result);
  }
}

std::string decode(const std::string& text) {
  char* decoded = g_uri_unescape_string(text.c_str(), nullptr);
  std::string result = decoded != nullptr ? decoded : text;
  g_free(decoded);
  return result;
}

}  // namespace

std::string prepare_environment() {
  char* root = g_dir_make_tmp("corvane-platform-XXXXXX", nullptr);
  if (root == nullptr) throw std::runtime_error("cannot make a temporary folder");
  temporary_root = root;
  g_free(root);
  for (const auto& [variable, folder] : std::map<std::string, std::string>{{"HOME", "home"},
                                                                           {"XDG_CONFIG_HOME", "config"},
                                                                           {"XDG_CACHE_HOME", "cache"},
                                                                           {"XDG_DATA_HOME", "data"},
                                                                           {"XDG_RUNTIME_DIR", "runtime"}}) {
    const auto path = std::filesystem::path(temporary_root) / folder;
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    setenv(variable.c_str(), path.c_str(), 1);
  }
  setenv("GDK_BACKEND", on_wayland() ? "wayland" : "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in a test
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return temporary_root;
}

void remove_environment() {
  stop_display();
  if (!temporary_root.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temporary_root, ignored);
  }
}

void ensure_display() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (on_wayland()) {
      start_weston();
      return;
    }
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDERR_FILENO);
      dup2(quiet, STDOUT_FILENO);
      const std::string display_fd = std::to_string(ready[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", display_fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    if (child < 0) throw std::runtime_error("fork");
    display_process = child;
    // Xvfb writes the display number once it accepts connections; EOF means it died.
    std::string number;
    char byte = 0;
    while (read(ready[0], &byte, 1) == 1 && byte != '\n') number += byte;
    close(ready[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    setenv("DISPLAY", (":" + number).c_str(), 1);
  });
}

LoopbackHttpServer::LoopbackHttpServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  (void)!write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string LoopbackHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::page(const std::string& path, std::string html) {
  const std::lock_guard lock(mutex_);
  routes_[path] = Route{200, std::move(html), {}, {}};
}

void LoopbackHttpServer::guard(const std::string& path, std::string basic_credentials, std::string body) {
  const std::lock_guard lock(mutex_);
  routes_[path] = Route{401, std::move(body), {}, std::move(basic_credentials)};
}

void LoopbackHttpServer::redirect(const std::string& path, std::string location) {
  const std::lock_guard lock(mutex_);
  routes_[path] = Route{302, {}, std::move(location), {}};
}

void LoopbackHttpServer::on_report(std::function<void(const std::string&)> handler) {
  const std::lock_guard lock(mutex_);
  report_handler_ = std::move(handler);
}

std::vector<std::string> LoopbackHttpServer::requested_paths() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& request : requested_) paths.push_back(request.path);
  return paths;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requested_;
}

std::vector<std::string> LoopbackHttpServer::reports() const {
  const std::lock_guard lock(mutex_);
  return reports_;
}

void LoopbackHttpServer::accept_loop() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;
    if (watched[1].revents != 0) return;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // One thread per connection: an idle pre-connection must not hold up the rest.
    connections_.emplace_back([this, connection] { serve(connection); });
  }
}

void LoopbackHttpServer::serve(int connection) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd watched[2] = {{connection, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(watched, 2, 30000) <= 0 || watched[1].revents != 0) break;
    const ssize_t received = recv(connection, buffer, sizeof buffer, 0);
    if (received <= 0) break;
    request.append(buffer, static_cast<std::size_t>(received));
  }
  const auto line_end = request.find("\r\n");
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  if (line_end == std::string::npos || first_space == std::string::npos || second_space > line_end) {
    close(connection);
    return;
  }
  const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
  const auto question = target.find('?');
  const std::string path = target.substr(0, question);
  const std::string query = question == std::string::npos ? "" : target.substr(question + 1);

  std::string response;
  std::function<void(const std::string&)> report_handler;
  std::string report;
  {
    const std::lock_guard lock(mutex_);
    requested_.push_back({request.substr(0, first_space), path, request.substr(0, request.find("\r\n\r\n"))});
    if (path == "/report") {
      report = decode(query);
      reports_.push_back(report);
      report_handler = report_handler_;
      response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    } else if (auto route = routes_.find(path);
               route != routes_.end() &&
               (route->second.status == 200 ||
                (route->second.status == 401 &&
                 request.find("\r\nAuthorization: Basic " + route->second.credentials + "\r\n") != std::string::npos))) {
      response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
          "Connection: close\r\nContent-Length: " +
          std::to_string(route->second.body.size()) + "\r\n\r\n" + route->second.body;
    } else if (route != routes_.end() && route->second.status == 401) {
      response =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"receipts\"\r\nCache-Control: no-store\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (route != routes_.end()) {
      response = "HTTP/1.1 302 Found\r\nLocation: " + route->second.location +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
  }
  write_all(connection, response);
  shutdown(connection, SHUT_WR);
  close(connection);
  if (report_handler) report_handler(report);
}

int run_bounded(App& app, RunEventHandler on_event, unsigned limit_seconds) {
  struct Watchdog {
    App app;
    bool fired = false;
  };
  Watchdog watchdog{app};
  auto* fire = +[](gpointer data) -> gboolean {
    auto* dog = static_cast<Watchdog*>(data);
    dog->fired = true;
    dog->app.exit(124);
    return G_SOURCE_REMOVE;
  };
  const guint source = g_timeout_add_seconds(limit_seconds, fire, &watchdog);
  const int status = app.run(std::move(on_event));
  if (!watchdog.fired) g_source_remove(source);
  EXPECT_FALSE(watchdog.fired) << "the run did not end within " << limit_seconds << " s";
  return status;
}

namespace {

// A live process's parent and its command's name, from /proc/PID/stat (the
// name is in parentheses and may hold any byte but is cut at 15); nothing
// for a process that has ended, reaped or not.
std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid) {
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(rest >> state >> parent) || state == "Z" || state == "X") return std::nullopt;
  return std::pair{parent, stat.substr(open + 1, close - open - 1)};
}

}  // namespace

std::vector<pid_t> web_processes() {
  const pid_t self = getpid();
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    const auto process = parent_and_name(pid);
    if (!process || !std::string_view("WebKitWebProcess").starts_with(process->second)) continue;
    for (pid_t ancestor = process->first; ancestor > 1;) {
      if (ancestor == self) {
        found.push_back(pid);
        break;
      }
      const auto up = parent_and_name(ancestor);
      if (!up) break;
      ancestor = up->first;
    }
  }
  return found;
}

int signal_web_processes(int signal) {
  int signalled = 0;
  for (const pid_t pid : web_processes()) {
    if (kill(pid, signal) == 0) ++signalled;
  }
  return signalled;
}

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string marker = "{{" + name + "}}";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
  }
  return text;
}

std::string capture_output(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char* output = nullptr;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output, nullptr, nullptr,
                    &error)) {
    std::string message = error != nullptr ? error->message : "spawn failed";
    g_clear_error(&error);
    return "cannot run " + command.front() + ": " + message;
  }
  std::string result = output != nullptr ? output : "";
  g_free(output);
  return result;
}

}  // namespace corvane::platform::test
