/*
 * Runs the HTTP client against a tiny server on this machine whose replies each test writes by
 * hand, down to the bytes. That makes cut-off, stalled and abandoned transfers repeatable. The
 * server thread accepts one connection, reads the request head, stores it and then hands the
 * socket to the script. Tests then look at the client's result, at what the handlers collected
 * and, in some cases, at the request the server received.
 */
#include "base/http_client.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace velmo::base {
namespace {

using namespace std::chrono_literals;

// A one-connection server whose behaviour each test scripts: on a loopback
// TCP port, or on a UNIX socket when `unixPath` is given.
class ScriptedServer {
 public:
  // With no path given, the port is left at 0, so the kernel picks a free one and getsockname
  // reads it back for url(). Listening begins before the thread starts, so a client may connect as
  // soon as the constructor returns.
  explicit ScriptedServer(std::function<void(int fd)> script, const std::string& unixPath = "") {
    if (unixPath.empty()) {
      listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      listenFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Leaves the last byte of the zeroed array alone, so the path stays terminated; a longer
      // path is cut short.
      unixPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ::listen(listenFd_, 4);
    thread_ = std::thread([this, script] {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      // Reached when the destructor shuts the listening socket down before any client came.
      if (fd < 0) return;
      char buf[4096];
      std::string request;
      // Reads up to the blank line that ends the head; a request body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Stored before the script runs, so a test that holds a scripted reply finds the request
      // already there.
      request_ = request;
      script(fd);
      ::close(fd);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, which closing the descriptor
  // alone would not do. The join also waits for the script, so a script that waits for a flag must
  // be released before the server goes out of scope.
  ~ScriptedServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    thread_.join();
  }
  std::string url(const std::string& path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string request() const { return request_; }

 private:
  int listenFd_;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// MSG_NOSIGNAL: the client may hang up first, which must not kill the test with SIGPIPE.
void sendText(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

TEST(HttpClient, StreamsHeadAndBodyAndSendsHeaders) {
  ScriptedServer server([](int fd) {
    sendText(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\nhello");
  });
  HttpClient client;
  HttpRequest req;
  req.url = server.url();
  req.headers = {{"Range", "bytes=0-4"}, {"User-Agent", "Velmo/0.1 model-downloader"}};
  std::string body;
  HttpResponseHead seen;
  // Returning true from either handler lets the transfer go on.
  HttpHandlers handlers{[&](const HttpResponseHead& h) { seen = h; return true; },
                        [&](std::string_view piece) { body.append(piece); return true; }};
  auto res = client.stream(*Context::background(), req, handlers);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(seen.status, 206);
  EXPECT_EQ(seen.statusLine, "206 Partial Content");
  // The server sent "Content-Range", so the lookup ignores case.
  EXPECT_EQ(seen.header("content-range"), "bytes 0-4/10");
  EXPECT_EQ(seen.contentLength, 5);
  EXPECT_EQ(body, "hello");
  EXPECT_NE(server.request().find("Range: bytes=0-4\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("User-Agent: Velmo/0.1 model-downloader\r\n"), std::string::npos);
}

TEST(HttpClient, ReachesAServerOnAUnixSocket) {
  testing::TempDir dir;
  std::string socketPath = dir.file("engine.sock");
  ScriptedServer server([](int fd) { sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); },
                        socketPath);
  HttpClient client;
  HttpRequest req;
  // The socket path decides where the connection goes; the URL still supplies the request's path,
  // "/health".
  req.url = "http://localhost/health";
  req.unixSocketPath = socketPath;
  auto res = client.fetch(*Context::background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->first.status, 200);
  EXPECT_EQ(res->second, "ok");
  EXPECT_EQ(server.request().rfind("GET /health HTTP/1.1\r\n", 0), 0u) << server.request();
}

TEST(HttpClient, CancellationEndsAWaitingRequest) {
  // Declared before the server, so it outlives the thread that polls it.
  std::atomic<bool> release{false};
  ScriptedServer server([&](int) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  HttpClient client;
  auto ctx = Context::background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  HttpRequest req;
  req.url = server.url();
  auto res = client.stream(*ctx, req, {});
  canceller.join();
  // Must come before the first ASSERT: a failing one returns from the test, and the server's
  // destructor would then wait forever for the script.
  release = true;
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(ErrorKind::Canceled));
}

TEST(HttpClient, BodyCutShortIsANetworkError) {
  // Nine of the promised 100 bytes arrive before the script returns and the connection closes.
  ScriptedServer server([](int fd) { sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"); });
  HttpClient client;
  HttpRequest req;
  req.url = server.url();
  auto res = client.fetch(*Context::background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(ErrorKind::Network));
  EXPECT_EQ(res.error().message(), "网络请求失败: 数据未传输完整");
}

TEST(HttpClient, StalledBodyFailsAfterTheStallLimit) {
  std::atomic<bool> release{false};
  ScriptedServer server([&](int fd) {
    sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    while (!release) std::this_thread::sleep_for(5ms);
  });
  HttpClientOptions options;
  options.stallTimeout = 100ms;
  HttpClient client(options);
  HttpRequest req;
  req.url = server.url();
  auto res = client.fetch(*Context::background(), req);
  release = true;
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(ErrorKind::Network));
  // The client gives up by itself here, yet that must not look like a cancellation by the caller.
  EXPECT_FALSE(res.error().canceled());
}

TEST(HttpClient, HandlerCanStopTheTransferEarly) {
  ScriptedServer server([](int fd) {
    sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    std::string chunk(65536, 'x');
    // 15 pieces of 65536 bytes make 983040, fewer than the 1000000 announced. A client that read
    // on despite the handler's false would end with an incomplete transfer, not with ok.
    for (int i = 0; i < 15; ++i) sendText(fd, chunk);
  });
  HttpClient client;
  HttpRequest req;
  req.url = server.url();
  size_t got = 0;
  HttpHandlers handlers{nullptr, [&](std::string_view piece) {
                          got += piece.size();
                          return false;
                        }};
  auto res = client.stream(*Context::background(), req, handlers);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(got, 1000000u);
}

TEST(HttpClient, ConnectionRefusedIsANetworkError) {
  HttpClient client;
  HttpRequest req;
  // Counts on nobody listening on that port by the time the client connects.
  req.url = "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/";
  auto res = client.fetch(*Context::background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(ErrorKind::Network));
  EXPECT_EQ(res.error().message(), "网络请求失败: 无法连接服务器");
}

}  // namespace
}  // namespace velmo::base
