/*
 * Runs a real Server on a loopback port and talks to it in raw bytes, so that framing, keep-alive,
 * time-outs, limits and shutdown are checked as a client meets them. Probe supplies the routes and
 * the latches by which a test and a handler thread wait for each other, and TestServer runs
 * serve() in the background until its scope ends. A test waits for a handler's latch before it
 * acts on the connection, which fixes the order of events without relying on sleeps.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_connection.h"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// A one-shot signal between the test and a handler thread.
class Latch {
 public:
  // The latch stays open once opened, so a wait that begins later returns at once and no signal is
  // lost.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    // The predicate handles spurious wake-ups and a latch that is already open. The result is
    // false when the limit passes first, which lets a test fail instead of hanging.
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Handlers that show one server behaviour each, and what they observed.
struct Probe {
  // Latches cannot be closed again, so one Probe is good for a single round of /stream or /wait. A
  // test that repeats a round makes a new Probe each time.
  Latch streamStarted, releaseStream;
  Latch waitStarted, releaseWait, waitEnded;
  std::atomic<bool> waitSawCancel{false};
  Latch writerFailed;

  // Some of these handlers capture this, so the Probe must outlive the server that runs them. The
  // tests declare it before the TestServer, which is then destroyed first.
  Router router() {
    Router r;
    r.handle("GET", "/hello", [](ResponseWriter& w, Request&) { (void)w.write("hi"); });
    r.handle("POST", "/hello", [](ResponseWriter& w, Request&) { (void)w.write("hi"); });
    r.handle("POST", "/echo", [](ResponseWriter& w, Request& req) {
      auto body = req.readBody(1 << 20);
      if (!body) {
        w.writeHeader(400);
        (void)w.write(body.error().message());
        return;
      }
      (void)w.write(*body);
    });
    // Answers with the body's length and a checksum of its bytes.
    r.handle("POST", "/sum", [](ResponseWriter& w, Request& req) {
      auto body = req.readRawBody(64 << 20);
      if (!body) {
        w.writeHeader(400);
        (void)w.write(body.error().message());
        return;
      }
      // The order of the bytes matters: "ab" gives 97 * 31 + 98 = 3105, "ba" gives 98 * 31 + 97 =
      // 3135. The cast makes bytes above 127 count the same whether char is signed or not, and
      // overflow simply wraps.
      uint64_t sum = 0;
      for (char c : body->view()) sum = sum * 31 + static_cast<unsigned char>(c);
      (void)w.write(std::to_string(body->size()) + " " + std::to_string(sum));
    });
    r.handle("GET", "/stream", [this](ResponseWriter& w, Request&) {
      w.header().set("Content-Type", "application/x-ndjson");
      (void)w.write("{\"n\":1}\n");
      (void)w.flush();
      // Opened after the flush, so a test that has waited for it knows that the first line was
      // handed over before the handler paused.
      streamStarted.open();
      releaseStream.wait();
      (void)w.write("{\"n\":2}\n");
    });
    r.handle("GET", "/endless", [this](ResponseWriter& w, Request&) {
      std::string line(1024, 'x');
      line += '\n';
      // The loop offers about 100 MB, far more than socket buffers usually hold, so a client that
      // is gone must show up as a failed write or flush before the loop runs out.
      for (int i = 0; i < 100000; ++i) {
        if (!w.write(line) || !w.flush()) {
          writerFailed.open();
          return;
        }
      }
    });
    r.handle("GET", "/wait", [this](ResponseWriter& w, Request& req) {
      waitStarted.open();
      // Ends when the test releases it or the request's context ends.
      std::stop_callback onCancel(req.context()->token(), [this] { releaseWait.open(); });
      // A stop callback runs at once if the stop was requested before it was registered, so a
      // client that hung up early still ends this wait.
      releaseWait.wait(20s);
      // Stored before waitEnded opens, so a test that has waited for that latch reads the final
      // value.
      waitSawCancel = req.context()->done();
      (void)w.write("waited");
      waitEnded.open();
    });
    r.handle("GET", "/big", [](ResponseWriter& w, Request&) { (void)w.write(std::string(200 * 1024, 'b')); });
    r.handle("GET", "/inject", [](ResponseWriter& w, Request&) {
      w.header().set("X-Name", "a\r\nSet-Cookie: evil=1");
      (void)w.write("ok");
    });
    return r;
  }
};

class TestServer {
 public:
  explicit TestServer(Probe& probe, ServerOptions options = {}) {
    // The lambda given to the Server shares ownership of the router, which would otherwise be gone
    // when this constructor returns.
    auto router = std::make_shared<Router>(probe.router());
    server_ = std::make_unique<Server>([router](ResponseWriter& w, Request& r) { router->serve(w, r); }, options);
    // Port 0 lets the system pick a free port, which port() reports afterwards. Listening comes
    // before serve(), so a client can connect as soon as the constructor is done.
    EXPECT_TRUE(server_->listen("127.0.0.1:0").ok());
    // The async policy forces a thread of its own. A deferred call would not run serve() until
    // somebody waited for it.
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  // Shutdown has to come first: serve() keeps running until then, and the wait below has no time
  // limit.
  ~TestServer() {
    (void)server_->shutdown(1s);
    serving_.wait();
  }
  int port() const { return server_->port(); }
  Server& server() { return *server_; }
  std::future<base::Result<void>>& serving() { return serving_; }

 private:
  std::unique_ptr<Server> server_;
  std::future<base::Result<void>> serving_;
};

// The extra text must consist of whole header lines, each with its own line break, because the
// blank line that ends the header follows it directly.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST(Server, KeepsTheConnectionForSequentialAndPipelinedRequests) {
  Probe probe;
  TestServer server(probe);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(get("/hello")));
  auto first = conn.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers["content-length"], "2");
  EXPECT_EQ(first->body, "hi");

  // Three requests go out in one write. The answers must come back in the same order, and the 404
  // in the middle must not end the connection.
  ASSERT_TRUE(conn.send(get("/hello") + get("/nope") + get("/hello")));
  for (int expected : {200, 404, 200}) {
    auto answer = conn.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, expected);
  }
}

TEST(Server, FlushedLinesReachTheClientWhileTheHandlerRuns) {
  Probe probe;
  TestServer server(probe);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(get("/stream")));
  ASSERT_TRUE(probe.streamStarted.wait());
  // The first line arrives although the handler has not returned.
  EXPECT_TRUE(conn.readUntil("{\"n\":1}\n", 5s));
  // The length of the answer is still unknown when the first line is flushed, so the header has to
  // announce chunks instead of a Content-Length.
  EXPECT_NE(conn.received().find("Transfer-Encoding: chunked"), std::string::npos);
  // This holds because the handler is still waiting for releaseStream, which is opened only after
  // the check.
  EXPECT_EQ(conn.received().find("{\"n\":2}"), std::string::npos);
  probe.releaseStream.open();
  // readUntil leaves the bytes in place, so the whole answer, including the first line, is still
  // there to be parsed.
  auto answer = conn.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->chunked);
  EXPECT_EQ(answer->body, "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(answer->headers["content-type"], "application/x-ndjson");
}

TEST(Server, LargeUnflushedAnswersGoOutChunkedAndHeadAnswersHaveNoBody) {
  Probe probe;
  TestServer server(probe);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(get("/big")));
  auto big = conn.readResponse();
  ASSERT_TRUE(big);
  // Nothing was flushed here, yet 200 KiB is too much to be held back for a Content-Length, unlike
  // the two bytes of /hello.
  EXPECT_TRUE(big->chunked);
  EXPECT_EQ(big->body, std::string(200 * 1024, 'b'));

  ASSERT_TRUE(conn.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n" + get("/hello")));
  // The second argument marks the answer to a HEAD request. Its Content-Length of 2 describes what
  // a GET would return, and no such bytes follow.
  auto head = conn.readResponse(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "2");
  // The next answer follows at once: no body bytes were sent for HEAD.
  auto after = conn.readResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hi");
}

TEST(Server, CancelsTheRequestContextWhenTheClientHangsUp) {
  // Hanging up during the handler, and half-closing right after the request
  // (the hang-up may then be seen before the handler starts).
  for (bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "half-close" : "close");
    Probe probe;
    TestServer server(probe);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(get("/wait")));
    if (halfClose) {
      conn.shutdownWrite();
      ASSERT_TRUE(probe.waitStarted.wait());
    } else {
      ASSERT_TRUE(probe.waitStarted.wait());
      conn.close();
    }
    // This limit is shorter than the handler's own 20 seconds, so a handler that ended only by
    // timing out fails here.
    ASSERT_TRUE(probe.waitEnded.wait(10s));
    EXPECT_TRUE(probe.waitSawCancel);
  }
}

TEST(Server, WritesFailAsValuesOnceTheClientIsGone) {
  Probe probe;
  TestServer server(probe);
  {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(get("/endless")));
    // Seeing the end of a line proves that the handler is in its loop before the scope closes the
    // connection.
    ASSERT_TRUE(conn.readUntil("xxxx\n", 5s));
  }
  EXPECT_TRUE(probe.writerFailed.wait(10s));
}

TEST(Server, ClosesConnectionsWhoseHeaderDoesNotArriveInTime) {
  Probe probe;
  TestServer server(probe, ServerOptions{.readHeaderTimeout = 200ms});
  // One client sends nothing at all, the other a header without its closing blank line. Both are
  // closed without any answer.
  RawConnection silent(server.port());
  RawConnection partial(server.port());
  ASSERT_TRUE(partial.send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(silent.closedByPeer(5s));
  EXPECT_TRUE(partial.closedByPeer(5s));
  EXPECT_EQ(partial.received(), "");

  // A keep-alive connection that stays idle after its answers is closed too.
  RawConnection kept(server.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kept.send(get("/hello")));
    ASSERT_TRUE(kept.readResponse());
  }
  EXPECT_TRUE(kept.closedByPeer(5s));
  // readResponse has taken both answers out, so an empty buffer means that the idle connection was
  // closed without a further message.
  EXPECT_EQ(kept.received(), "");
}

TEST(Server, EndsABodyThatStopsArriving) {
  Probe probe;
  TestServer server(probe, ServerOptions{.bodyStallTimeout = 300ms});
  // The body stops in three places: after 3 of 10 announced bytes, after 3 of the 5 bytes of a
  // chunk, and before its first byte.
  const std::string stalls[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
  };
  for (const std::string& stall : stalls) {
    SCOPED_TRACE(stall);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(stall));
    auto answer = conn.readResponse(10s);
    // A client that sent Expect may get the interim 100 first, and the final answer comes after
    // it.
    if (answer && answer->status == 100) answer = conn.readResponse(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body.rfind("读取请求内容失败", 0), 0u) << answer->body;
    // The connection cannot be kept, because late bytes of the body would be taken for the start
    // of the next request.
    EXPECT_TRUE(conn.closedByPeer(5s));
  }
}

TEST(Server, ABodyThatKeepsArrivingHasNoTimeLimit) {
  Probe probe;
  TestServer server(probe, ServerOptions{.bodyStallTimeout = 1s});
  RawConnection conn(server.port());
  // At 100 ms a byte, the 30 bytes take about 3 seconds while each gap stays well under the 1
  // second allowed. The stall clock must therefore start afresh when data arrives.
  const std::string body(30, 'b');
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n"));
  // Three times the stall time-out in all, one byte at a time.
  for (char c : body) {
    ASSERT_TRUE(conn.send(std::string(1, c)));
    std::this_thread::sleep_for(100ms);
  }
  auto answer = conn.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, body);
}

TEST(Server, ANewClientIsServedAtTheConnectionLimitByClosingTheLongestIdle) {
  Probe probe;
  TestServer server(probe, ServerOptions{.maxConnections = 3});
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Waiting for each answer before opening the next connection fixes how long they have been idle:
  // 0, 1, 2 from longest to shortest. After the reuse of 0 below, the order is 1, 2, 0.
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(idle.back()->send(get("/hello")));
    ASSERT_TRUE(idle.back()->readResponse());
  }
  // The first one is used again, so the second is now idle longest.
  ASSERT_TRUE(idle[0]->send(get("/hello")));
  ASSERT_TRUE(idle[0]->readResponse());

  RawConnection newcomer(server.port());
  ASSERT_TRUE(newcomer.send(get("/hello")));
  auto answer = newcomer.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "hi");
  EXPECT_TRUE(idle[1]->closedByPeer(5s));
  // Only one connection had to make room, so the other two must still be served beside the
  // newcomer.
  for (int i : {0, 2}) {
    ASSERT_TRUE(idle[i]->send(get("/hello"))) << i;
    auto again = idle[i]->readResponse();
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->body, "hi");
  }
}

TEST(Server, AtTheConnectionLimitWithEveryConnectionBusyANewClientWaitsForOne) {
  Probe probe;
  TestServer server(probe, ServerOptions{.maxConnections = 1});
  RawConnection busy(server.port());
  ASSERT_TRUE(busy.send(get("/wait")));
  ASSERT_TRUE(probe.waitStarted.wait());
  RawConnection newcomer(server.port());
  ASSERT_TRUE(newcomer.send(get("/hello")));
  // The only place is taken by a running request, so there is no idle connection to close.
  // Connecting and sending can still succeed, which is why the missing answer is what counts.
  EXPECT_FALSE(newcomer.readResponse(300ms)) << "served beside a busy connection";

  probe.releaseWait.open();
  ASSERT_TRUE(busy.readResponse());
  busy.close();
  auto answer = newcomer.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "hi");
}

TEST(Server, AnswersMalformedRequestsWithAnErrorAndCloses) {
  struct Case {
    std::string request;
    int status;
  };
  // The targets with a full URL are refused even when a body follows. The last body lacks its
  // closing zero chunk, so the server must answer without waiting for the end of it.
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
      {"GET http://evil.example/hello HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST http://evil.example/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"POST http://evil.example/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 400},
  };
  Probe probe;
  TestServer server(probe);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.request));
    auto answer = conn.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(conn.closedByPeer(5s));
  }
}

TEST(Server, ReadsBodiesChunkedOrAfterContinue) {
  Probe probe;
  TestServer server(probe);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto chunked = conn.readResponse();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "hello world");

  // The client holds its body back until the handler asks for it.
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(conn.readUntil("HTTP/1.1 100 Continue\r\n\r\n", 5s));
  // Takes the interim answer, still in the buffer, out of the way so that the next read returns
  // the final one.
  auto interim = conn.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.send("body"));
  auto echoed = conn.readResponse();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body, "body");
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Computes the same text as the /sum handler, so the two must be changed together.
std::string lengthAndSum(const std::string& body) {
  uint64_t sum = 0;
  for (char c : body) sum = sum * 31 + static_cast<unsigned char>(c);
  return std::to_string(body.size()) + " " + std::to_string(sum);
}

TEST(Server, BodiesOfAnnouncedLengthEndExactlyWhereTheyEnd) {
  Probe probe;
  TestServer server(probe);
  std::string large(5 << 20, '\0');
  // The second term shifts the pattern by one in every block of 4096 bytes: byte 0 is 0, byte 4096
  // is 1. Without it all blocks would be equal, and swapped blocks would give the same sum.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // what the client sends, in separate writes
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"bodies and the next requests in one write",
       {post("/echo", "hello") + post("/echo", "abc") + post("/echo", "") + get("/hello")},
       {"hello", "abc", "", "hi"}},
      {"header alone, then the body in two parts",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", "hello", " world" + get("/hello")},
       {"hello world", "hi"}},
      {"a large body behind part of it in the header's write",
       {post("/sum", large).substr(0, 30000), post("/sum", large).substr(30000) + post("/sum", "x")},
       {lengthAndSum(large), lengthAndSum("x")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    // Sending runs beside the reading, because answers may arrive while later requests are still
    // going out, and neither side should block on a full socket buffer.
    std::thread sender([&] {
      for (const std::string& bytes : c.sends) ASSERT_TRUE(conn.send(bytes));
    });
    for (const std::string& expected : c.answers) {
      auto answer = conn.readResponse(10s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, expected);
    }
    sender.join();
  }

  // A body that ends before its announced length fails and closes.
  RawConnection cut(server.port());
  ASSERT_TRUE(cut.send("POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  // Only the sending side is closed, so the server sees the end of the data after 3 of 100 bytes
  // and the client can still read its answer.
  cut.shutdownWrite();
  auto answer = cut.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "读取请求内容失败: partial message");
  EXPECT_TRUE(cut.closedByPeer(5s));
}

TEST(Server, UnreadBodiesKeepSmallConnectionsAndCloseLargeOnes) {
  Probe probe;
  TestServer server(probe);
  RawConnection small(server.port());
  // The /hello handler does not read its body, so the server must skip exactly 1000 bytes to find
  // the second request. Otherwise it would parse the letters as a request line.
  ASSERT_TRUE(small.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                         std::string(1000, 'a') + get("/hello")));
  for (int i = 0; i < 2; ++i) {
    auto answer = small.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "hi");
  }

  RawConnection large(server.port());
  std::string body(4 << 20, 'a');
  // The send may block until the server closes, hence the thread, and it may fail when the server
  // closes midway, hence the ignored result.
  std::thread sender([&] { (void)large.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body); });
  auto answer = large.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "hi");
  EXPECT_EQ(answer->headers["connection"], "close");
  EXPECT_TRUE(large.closedByPeer(10s));
  sender.join();
}

TEST(Server, LineBreaksInHeaderValuesCannotForgeHeaders) {
  Probe probe;
  TestServer server(probe);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(get("/inject")));
  auto answer = conn.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->headers.count("set-cookie"), 0u);
  // The carriage return and the line feed each become a space, so the rest stays part of the
  // X-Name value.
  EXPECT_EQ(answer->headers["x-name"], "a  Set-Cookie: evil=1");
}

TEST(Server, GracefulShutdownClosesIdleConnectionsAndWaitsForRunningRequests) {
  Probe probe;
  TestServer server(probe);
  RawConnection idle(server.port());
  ASSERT_TRUE(idle.send(get("/hello")));
  ASSERT_TRUE(idle.readResponse());
  RawConnection busy(server.port());
  ASSERT_TRUE(busy.send(get("/wait")));
  ASSERT_TRUE(probe.waitStarted.wait());

  // shutdown blocks until the running request ends, so it needs its own thread while the test
  // looks at the server in between.
  auto shutdown = std::async(std::launch::async, [&] { return server.server().shutdown(5s); });
  EXPECT_TRUE(idle.closedByPeer(5s));
  // serve() returns although /wait is still running: accepting ends first, and shutdown alone
  // waits for the handler.
  EXPECT_TRUE(server.serving().wait_for(5s) == std::future_status::ready);
  RawConnection late(server.port());
  // The late client may be refused, fail to send or get no answer. Any of the three will do.
  EXPECT_FALSE(late.connected() && late.send(get("/hello")) && late.readResponse(500ms))
      << "no new connection is served";
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout) << "the running request is awaited";

  probe.releaseWait.open();
  auto answer = busy.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "waited");
  EXPECT_EQ(answer->headers["connection"], "close");
  EXPECT_TRUE(shutdown.get().ok());
  // The handler ended within the grace period, so its context must not have been cancelled.
  EXPECT_FALSE(probe.waitSawCancel);
}

TEST(Server, ShutdownPastItsGraceCancelsTheRequestsStillRunning) {
  Probe probe;
  TestServer server(probe);
  RawConnection busy(server.port());
  ASSERT_TRUE(busy.send(get("/wait")));
  ASSERT_TRUE(probe.waitStarted.wait());
  // The handler would wait up to 20 seconds, so a grace of 200 ms is sure to pass.
  base::Result<void> result = server.server().shutdown(200ms);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is(base::ErrorKind::DeadlineExceeded));
  ASSERT_TRUE(probe.waitEnded.wait());
  EXPECT_TRUE(probe.waitSawCancel);
  // After a missed deadline shutdown has returned with the request still running, so the end of
  // the connections has to be awaited separately.
  EXPECT_TRUE(server.server().waitForConnections(5s));
  EXPECT_TRUE(busy.closedByPeer(5s));
}

TEST(Server, ListenReportsAnAddressInUse) {
  Probe probe;
  TestServer first(probe);
  Server second([](ResponseWriter&, Request&) {});
  auto result = second.listen("127.0.0.1:" + std::to_string(first.port()));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("in use"), std::string::npos) << result.error().message();
  // An address without a port is refused as well.
  EXPECT_FALSE(second.listen("127.0.0.1").ok());
}

}  // namespace
}  // namespace velmo::http
