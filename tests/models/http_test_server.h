#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for download tests. Each connection
// carries one request and is closed after the answer; the test's handler
// decides the answer, including a connection dropped partway through the
// body. Requests are recorded for inspection.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace kavrel::test {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  HttpResponse(int status_code = 200, std::vector<std::pair<std::string, std::string>> extra_headers = {},
               std::string content = {})
      : status(status_code), headers(std::move(extra_headers)), body(std::move(content)) {}

  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Close the connection after this many body bytes although Content-Length
  // announced the whole body.
  std::size_t drop_after = std::string::npos;
  // Runs once the first drop_after bytes are sent; the server then waits for
  // the client to hang up instead of closing.
  std::function<void()> after_partial;
};

class HttpTestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // `port` 0 takes any free port; a given one lets a test serve, late, an
  // address that refused connections until then.
  explicit HttpTestServer(Handler handler, std::uint16_t port = 0)
      : handler_(std::move(handler)), listener_(platform::listen_loopback(port)) {
    port_ = static_cast<std::uint16_t>(platform::local_port(listener_.get()));
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpTestServer() {
    stopping_ = true;
    thread_.join();
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base_url() + path; }
  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Answers a byte range the way a file server does: 206 with the rest of
  // the body, or 416 when the range starts at or beyond its end.
  static HttpResponse serve_file(const HttpRequest& request, const std::string& body) {
    const std::string range = request.header("range");
    if (range.rfind("bytes=", 0) != 0) return {200, {}, body};
    const std::size_t from = std::stoull(range.substr(6));
    if (from >= body.size()) {
      return {416, {{"Content-Range", "bytes */" + std::to_string(body.size())}}, ""};
    }
    return {206,
            {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                   std::to_string(body.size())}},
            body.substr(from)};
  }

 private:
  void serve() {
    while (!stopping_) {
      if (!wait_for(listener_.get(), /*write=*/false)) continue;
      platform::Accepted accepted = platform::accept_connection(listener_.get());
      if (accepted.socket.valid()) handle(accepted.socket.get());
    }
  }

  // The sockets are non-blocking: waits up to 100 ms for one to be ready.
  static bool wait_for(platform::SocketHandle socket, bool write) {
    platform::PollEntry entry{socket, !write, write};
    return platform::poll_sockets(std::span(&entry, 1), 100) > 0;
  }

  // One byte of the request; false when the client hung up or the server stops.
  bool receive_byte(platform::SocketHandle socket, char& c) {
    while (!stopping_) {
      const platform::Transfer got = platform::receive_some(socket, &c, 1);
      if (got.outcome == platform::Transfer::Outcome::moved) return true;
      if (got.outcome != platform::Transfer::Outcome::would_block) return false;
      wait_for(socket, false);
    }
    return false;
  }

  void handle(platform::SocketHandle fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!receive_byte(fd, c)) return;
      head += c;
    }
    HttpRequest request;
    const auto line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    request.method = request_line.substr(0, sp1);
    request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      const auto end = head.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      const std::string line = head.substr(pos, end - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      pos = end + 2;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }

    const HttpResponse response = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::size_t body_bytes = std::min(response.drop_after, response.body.size());
    out += response.body.substr(0, body_bytes);
    if (!send_all(fd, out)) return;
    if (response.after_partial) {
      response.after_partial();
      for (int i = 0; i < 100 && !stopping_; ++i) {
        if (!wait_for(fd, false)) continue;
        const auto outcome = platform::receive_some(fd, &c, 1).outcome;
        if (outcome == platform::Transfer::Outcome::closed || outcome == platform::Transfer::Outcome::failed) break;
      }
    }
  }

  bool send_all(platform::SocketHandle fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const platform::Transfer moved = platform::send_some(fd, std::string_view(data).substr(sent));
      if (moved.outcome == platform::Transfer::Outcome::moved) sent += moved.bytes;
      else if (moved.outcome != platform::Transfer::Outcome::would_block || stopping_) return false;
      else wait_for(fd, true);
    }
    return true;
  }

  Handler handler_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace kavrel::test
