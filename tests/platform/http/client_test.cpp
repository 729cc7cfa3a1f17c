// The HTTP client against a small HTTP/1.1 server on 127.0.0.1 run by the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/log.h"
#include "platform/http/client.h"

namespace {

using namespace std::chrono_literals;

struct ServerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request per connection, answered and closed. Handlers run on the server
// thread; the accept loop stops when the server is destroyed.
class TestServer {
 public:
  TestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  bool stopping() const { return stop_; }

  std::vector<ServerRequest> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve(fd);
      ::close(fd);
    }
  }

  static bool read_more(int fd, std::string& buf) {
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string buf;
    if (!read_more(fd, buf)) return;
    if (static_cast<unsigned char>(buf[0]) == 0x16) return;  // a TLS handshake: this server speaks plain HTTP
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buf)) return;
    }
    ServerRequest req;
    std::string head = buf.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[lower(line.substr(0, colon))] = value;
      pos = e + 2;
    }
    std::string rest = buf.substr(head_end + 4);
    if (req.headers.count("content-length")) {
      std::size_t length = std::stoul(req.headers["content-length"]);
      while (rest.size() < length && read_more(fd, rest)) {
      }
      req.body = rest.substr(0, length);
    } else if (req.headers.count("transfer-encoding") && lower(req.headers["transfer-encoding"]) == "chunked") {
      std::size_t at = 0;
      for (;;) {
        std::size_t crlf;
        while ((crlf = rest.find("\r\n", at)) == std::string::npos) {
          if (!read_more(fd, rest)) return;
        }
        std::size_t size = std::stoul(rest.substr(at, crlf - at), nullptr, 16);
        while (rest.size() < crlf + 2 + size + 2) {
          if (!read_more(fd, rest)) return;
        }
        req.body.append(rest, crlf + 2, size);
        at = crlf + 2 + size + 2;
        if (size == 0) break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      received_.push_back(req);
    }
    respond(fd, req);
  }

  static void send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  static void reply(int fd, int status, const std::string& reason, const std::string& body,
                    const std::string& extra_headers = "", bool head_only = false) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head_only) out += body;
    send_all(fd, out);
  }

  void respond(int fd, const ServerRequest& req) {
    const std::string& t = req.target;
    if (t.rfind("/echo", 0) == 0) {
      std::string body = req.method + "\n" + req.body;
      reply(fd, 200, "OK", body, "X-Echo-Target: " + t + "\r\nX-Multi: 1\r\nx-multi: 2\r\n", req.method == "HEAD");
    } else if (t == "/redirect") {
      reply(fd, 302, "Found", "moved", "Location: /echo/landed\r\n");
    } else if (t.rfind("/status/", 0) == 0) {
      int status = std::stoi(t.substr(8));
      reply(fd, status, "Whatever", "status " + std::to_string(status));
    } else if (t.rfind("/slow", 0) == 0) {
      // Answers late, or not at all once the test is over.
      for (int i = 0; i < 300 && !stop_; ++i) std::this_thread::sleep_for(10ms);
      reply(fd, 200, "OK", "late");
    } else if (t.rfind("/big/", 0) == 0) {
      std::size_t size = std::stoul(t.substr(5));
      std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      send_all(fd, head);
      for (std::size_t at = 0; at < size; at += 65536) {
        std::size_t n = std::min<std::size_t>(65536, size - at);
        std::string chunk(n, '\0');
        for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>('a' + (at + i) % 26);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        send_all(fd, len + chunk + "\r\n");
      }
      send_all(fd, "0\r\n\r\n");
    } else {
      reply(fd, 404, "Not Found", "no route");
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ServerRequest> received_;
};

const http::HttpError* http_error(const base::Error& e) { return e.find<http::HttpError>(); }

template <class F>
http::HttpError expect_http_error(F&& f) {
  try {
    f();
  } catch (const base::Error& e) {
    const auto* err = http_error(e);
    if (err != nullptr) return *err;
    ADD_FAILURE() << "not an HTTP error: " << e.what();
  }
  ADD_FAILURE() << "no error";
  return http::HttpError(http::HttpError::Kind::Request, "", "");
}

class HttpClientTest : public ::testing::Test {
 protected:
  TestServer server_;
  http::Client client_{http::ClientOptions{}};
};

TEST_F(HttpClientTest, GetSendsHeadersAndReadsTheAnswer) {
  http::Request req;
  req.url = server_.url("/echo?x=1");
  req.headers.add("X-Custom", "value one");
  req.headers.add("X-Empty", "");
  http::Response res = client_.send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.version, 11);
  EXPECT_EQ(res.body, "GET\n");
  EXPECT_EQ(res.headers.get("x-echo-target"), "/echo?x=1");
  EXPECT_EQ(res.headers.get("X-ECHO-TARGET"), "/echo?x=1");
  EXPECT_EQ(res.headers.get_all("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(res.headers.contains("X-Absent"));

  auto got = server_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["x-custom"], "value one");
  ASSERT_TRUE(got[0].headers.count("x-empty"));
  EXPECT_EQ(got[0].headers["x-empty"], "");
  EXPECT_EQ(got[0].headers["user-agent"], "zirodovodora-mcp");
}

TEST_F(HttpClientTest, RequestBodiesWholeAndStreamed) {
  struct Case {
    std::string method;
    std::size_t size;
    bool streamed;
    bool length_known;
  };
  const std::vector<Case> cases = {
      {"PUT", 11, false, true},     {"POST", 0, false, true},      {"PATCH", 300000, false, true},
      {"PUT", 1000000, true, true}, {"POST", 250000, true, false}, {"DELETE", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.size) + (c.streamed ? " streamed" : ""));
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    http::Request req;
    req.method = c.method;
    req.url = server_.url("/echo");
    std::size_t pos = 0;
    if (c.streamed) {
      // Hands out the body in uneven pieces.
      req.body_source = [&](char* out, std::size_t size) {
        std::size_t n = std::min({size, body.size() - pos, std::size_t{777}});
        std::memcpy(out, body.data() + pos, n);
        pos += n;
        return n;
      };
      if (c.length_known) req.body_length = body.size();
    } else {
      req.body = body;
    }
    http::Response res = client_.send(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.method + "\n" + body);
    auto got = server_.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method, c.method);
    EXPECT_FALSE(got.back().headers.count("expect"));
    EXPECT_EQ(got.back().headers.count("transfer-encoding"), c.streamed && !c.length_known ? 1u : 0u);
  }
}

TEST_F(HttpClientTest, HeadHasNoBody) {
  http::Request req;
  req.method = "HEAD";
  req.url = server_.url("/echo");
  http::Response res = client_.send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(res.headers.get("Content-Length"), "5");
}

TEST_F(HttpClientTest, RedirectsAreOffUnlessAsked) {
  http::Request req;
  req.url = server_.url("/redirect");
  http::Response res = client_.send(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.headers.get("Location"), "/echo/landed");

  http::ClientOptions options;
  options.follow_redirects = true;
  http::Response followed = http::Client(options).send(req);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.headers.get("X-Echo-Target"), "/echo/landed");
}

TEST_F(HttpClientTest, StatusesAreAnswersUntilChecked) {
  http::Request req;
  req.url = server_.url("/status/404");
  http::Response res = client_.send(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "status 404");
  http::HttpError err = expect_http_error([&] { http::check_status(res, req.url); });
  EXPECT_EQ(err.kind(), http::HttpError::Kind::Status);
  EXPECT_EQ(err.display(), "HTTP status client error (404 Not Found) for url (" + server_.url("/status/404") + ")");
  http::Response ok = client_.send(http::Request{"GET", server_.url("/status/204"), {}, {}, {}, {}, {}});
  http::check_status(ok, req.url);
  http::Response server_error = client_.send(http::Request{"GET", server_.url("/status/503"), {}, {}, {}, {}, {}});
  EXPECT_NE(expect_http_error([&] { http::check_status(server_error, "u"); }).display().find("server error (503"),
            std::string::npos);
}

TEST_F(HttpClientTest, TimeLimitEndsASlowRequest) {
  http::Request req;
  req.url = server_.url("/slow");
  req.timeout = 200ms;
  http::HttpError err = expect_http_error([&] { client_.send(req); });
  EXPECT_EQ(err.kind(), http::HttpError::Kind::Timeout);
  EXPECT_NE(err.display().find("operation timed out"), std::string::npos) << err.display();
}

TEST_F(HttpClientTest, ResponseBodyStreamsAndCanBeStopped) {
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
  http::Request req;
  req.url = server_.url("/big/" + std::to_string(kSize));
  std::size_t received = 0;
  bool pattern_ok = true;
  long head_status = 0;
  http::Response res = client_.send_streaming(
      req,
      [&](std::string_view data) {
        for (char c : data) {
          pattern_ok = pattern_ok && c == static_cast<char>('a' + received % 26);
          ++received;
        }
        return true;
      },
      [&](long status, const http::Headers&) {
        head_status = status;
        return true;
      });
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(head_status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(pattern_ok);

  std::size_t seen = 0;
  http::HttpError err = expect_http_error([&] {
    client_.send_streaming(req, [&](std::string_view data) {
      seen += data.size();
      return seen < 100000;
    });
  });
  EXPECT_EQ(err.kind(), http::HttpError::Kind::Aborted);
  EXPECT_LT(seen, kSize);

  // An error thrown by a handler comes out as it is.
  try {
    client_.send_streaming(req, [](std::string_view) -> bool { throw base::Error("sink failed"); });
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "sink failed");
  }
}

TEST_F(HttpClientTest, ConnectionAndTlsFailures) {
  // A loopback port with nobody listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  http::HttpError refused = expect_http_error([&] {
    client_.send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}, {}, {}, {}});
  });
  EXPECT_EQ(refused.kind(), http::HttpError::Kind::Connect);

  // TLS is really attempted (and fails against a plain server).
  http::Request tls;
  tls.url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/echo";
  tls.timeout = 5000ms;
  EXPECT_EQ(expect_http_error([&] { client_.send(tls); }).kind(), http::HttpError::Kind::Tls);

  // Only http and https.
  EXPECT_EQ(expect_http_error([&] {
              client_.send({"GET", "file:///etc/passwd", {}, {}, {}, {}, {}});
            }).kind(),
            http::HttpError::Kind::Builder);
  http::Request injected;
  injected.url = server_.url("/echo");
  injected.headers.add("X-Bad", "a\r\nX-Injected: 1");
  EXPECT_EQ(expect_http_error([&] { client_.send(injected); }).kind(), http::HttpError::Kind::Builder);
}

TEST_F(HttpClientTest, SecretsNeverReachTheLogNorErrors) {
  std::vector<std::string> lines;
  std::mutex mu;
  auto old_level = base::log::level();
  base::log::set_level(base::log::Level::Trace);
  base::log::set_sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  http::Request req;
  req.url = server_.url("/echo?sig=SECRET-QUERY");
  req.headers.add("Authorization", "Bearer SECRET-TOKEN");
  EXPECT_EQ(client_.send(req).status, 200);
  http::Request slow;
  slow.url = "http://user:SECRET-PASSWORD@127.0.0.1:" + std::to_string(server_.port()) + "/slow?sig=SECRET-QUERY";
  slow.headers.add("Authorization", "Bearer SECRET-TOKEN");
  slow.timeout = 100ms;
  http::HttpError err = expect_http_error([&] { client_.send(slow); });
  base::log::set_sink({});
  base::log::set_level(old_level);

  EXPECT_EQ(server_.received().at(0).headers["authorization"], "Bearer SECRET-TOKEN");
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  EXPECT_EQ(err.display().find("SECRET"), std::string::npos) << err.display();
}

TEST(RedactUrl, DropsUserInformationQueriesAndFragments) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://u:p@host:9/a/b?x=1#f", "https://host:9/a/b"},
      {"http://user@host/a", "http://host/a"},
      // The last "@" of the authority ends the user information; a password may hold one.
      {"http://us%40er:p@ss@host/k", "http://host/k"},
      {"https://b.s3.test/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=abc123", "https://b.s3.test/k"},
      {"https://acct.blob.test/c/k?sv=2021&sig=SECRET%3D", "https://acct.blob.test/c/k"},
      {"https://host?sig=x", "https://host"},
      {"https://host#frag", "https://host"},
      {"https://host/a@b/c?d", "https://host/a@b/c"},  // an "@" in the path is not user information
      {"http://[::1]:8080/p?q", "http://[::1]:8080/p"},
      {"https://host", "https://host"},
      {"/local/path?x#y", "/local/path"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::redact_url(c.url), c.shown);
  }
}

}  // namespace
