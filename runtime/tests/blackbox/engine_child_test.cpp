// The engine child as the runtime sees it from outside: a child that dies
// is noticed, and whatever takes its port afterwards is never trusted with
// a conversation.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "chats_fixture.h"

namespace velmo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Any local program that binds a port the engine left: it answers every
// request with 200 and keeps what it was sent.
class PortSquatter {
 public:
  explicit PortSquatter(int port) {
    // The port becomes free only once the killed engine's socket is gone, so binding is retried
    // for up to 10 s. Callers check listening() for the outcome.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fd_ < 0 && std::chrono::steady_clock::now() < deadline) {
      fd_ = listenOn(port);
      if (fd_ < 0) std::this_thread::sleep_for(20ms);
    }
    // Started only after the descriptor is set, so the thread can read it without a lock.
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~PortSquatter() {
    // The order matters: the thread must be joined before the socket is closed, or it could poll a
    // descriptor number that has been reused. It notices the flag after its current wait, at most
    // about half a second.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool listening() const { return fd_ >= 0; }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  static int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind or listen gives -1, which the constructor takes as a reason to try again.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop look at the stop flag even when nobody connects.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      char buffer[65536];
      pollfd in{conn, POLLIN, 0};
      // A client that connects but sends nothing within 500 ms still gets the answer and leaves no
      // trace in the received text. One read is enough, because the test asks only whether
      // anything arrived.
      if (::poll(&in, 1, 500) > 0) {
        ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        std::lock_guard lock(mu_);
        if (n > 0) received_.append(buffer, static_cast<size_t>(n));
      }
      // The body is 15 bytes long and looks like a healthy llama-server, so a runtime that relied
      // on the health reply alone would be taken in.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}";
      (void)!::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// The process ids of the fake engines running as children of `parent`.
std::vector<pid_t> engineChildren(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  // If /proc can't be opened, the condition yields null at once and the result is empty.
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    pid_t pid = std::atoi(entry->d_name);
    // Names that aren't numbers, such as "self", convert to 0 and are skipped.
    if (pid <= 0) continue;
    auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto cmdline = base::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    // A process may vanish between the listing and these reads, so missing files are passed over.
    // The wrapper script replaces itself with python through exec, so the engine is a direct child
    // of the runtime.
    if (!stat || !cmdline || cmdline->find("fake_engine.py") == std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold spaces, so count from its end.
    size_t close = stat->rfind(')');
    // In "12 (python3) S 77", the parent id starts 4 characters after the closing parenthesis:
    // past it, a space, the state letter and another space.
    if (close != std::string::npos && std::atoi(stat->c_str() + close + 4) == parent) found.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return found;
}

class EngineChild : public ChatsRuntime {
 protected:
  json health() { return json::parse(request("GET", "/v1/health").body); }

  // The ports the engine children were started with, in order.
  std::vector<int> enginePorts() {
    std::vector<int> ports;
    auto read = base::readFile(home() + "/logs/engine.log");
    // Before any engine has started there may be no log, which counts as no ports.
    std::string log = read ? *read : "";
    static const std::regex started("fake-engine: started with .*--port (\\d+)");
    for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) {
      ports.push_back(std::stoi((*it)[1]));
    }
    return ports;
  }
};

TEST_F(EngineChild, ADeadEngineIsNoticedAndWhatTakesItsPortHearsNothing) {
  installModels();
  startRuntime();
  std::string id = createChat();
  ASSERT_EQ(ask(id, "第一问").types().back(), "done");
  EXPECT_EQ(health()["active_model"], kPlainModel);
  std::vector<pid_t> engines = engineChildren(runtime_->process().pid());
  // Exactly one engine must be found, so that the kill below hits the process that owns the port
  // read from the log.
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_EQ(enginePorts().size(), 1u);
  const int oldPort = enginePorts()[0];

  ::kill(engines[0], SIGKILL);
  // Takes the port before the runtime is asked anything more, so any later contact with the old
  // address would be recorded here.
  PortSquatter squatter(oldPort);
  ASSERT_TRUE(squatter.listening());
  json after;
  // Noticing the death takes the runtime a moment, so its health is polled for up to 10 s.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    after = health();
    if (after["active_model"] == "") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after["active_model"], "") << "a dead engine is reported as loaded";

  ChatAnswer second = ask(id, "第二问");
  ASSERT_EQ(second.types(), (std::vector<std::string>{"loading", "generating", "message", "message", "done"}))
      << second.body;
  EXPECT_EQ(second.lines.back()["message"]["content"], "你好");
  // Not a single byte may have arrived, which rules out health probes as well as the question.
  EXPECT_EQ(squatter.received(), "");
  ASSERT_EQ(enginePorts().size(), 2u);
  // The squatter still holds the old port, so the replacement engine has to run on another one.
  EXPECT_NE(enginePorts()[1], oldPort);
  EXPECT_EQ(engineChildren(runtime_->process().pid()).size(), 1u);
}

}  // namespace
}  // namespace velmo::testing
