// The engine child as the runtime's neighbours see it: it listens on no TCP
// port, its socket is in a folder no other user may enter, the socket is
// gone when the engine is, and an engine that dies is noticed and replaced.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "chats_fixture.h"
#include "support/engine_reach.h"

namespace velmo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class EngineChild : public ChatsRuntime {
 protected:
  // Parsing throws on a body that is not JSON, so a failed health request ends the test with an
  // exception instead of yielding an empty value.
  json health() { return json::parse(request("GET", "/v1/health").body); }
  // The fixture's llama-server is a shell script that ends in `exec`, so the Python process takes
  // over the shell's pid and is found by its script name.
  std::vector<pid_t> engines() { return childProcesses(runtime_->process().pid(), "fake_engine.py"); }
  std::string socketPath() const { return home() + "/engine/engine.sock"; }
};

// A socket anyone may use, to show that the stranger's attempt can succeed.
class OpenSocket {
 public:
  // Connecting to a Unix socket needs search permission on its folder as well as write permission
  // on the socket, so both are opened up.
  OpenSocket() {
    ::chmod(dir_.path().c_str(), 0755);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the array into a zeroed address keeps the path
    // null-terminated.
    path().copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::chmod(path().c_str(), 0777);
    ::listen(fd_, 4);
  }
  ~OpenSocket() { ::close(fd_); }
  std::string path() const { return dir_.file("open.sock"); }

 private:
  TempDir dir_;
  int fd_ = -1;
};

TEST_F(EngineChild, OnlyTheRuntimeCanReachTheEngine) {
  installModels();
  startRuntime();
  std::string id = createChat();
  ASSERT_EQ(ask(id, "第一问").types().back(), "done");
  std::vector<pid_t> running = engines();
  ASSERT_EQ(running.size(), 1u);

  EXPECT_EQ(listeningTcpPorts(running[0]), std::vector<int>{}) << "the engine listens on a TCP port";
  struct stat folder {};
  ASSERT_EQ(::stat((home() + "/engine").c_str(), &folder), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode has to be exactly 0700.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  struct stat socket {};
  ASSERT_EQ(::stat(socketPath().c_str(), &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));

  OpenSocket control;
  std::optional<bool> strangerReachesControl = strangerCanConnect(control.path());
  // An empty result means the attempt could not be made. The port and permission checks above have
  // already counted by then; the shutdown check below is skipped.
  if (!strangerReachesControl) GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  ASSERT_TRUE(*strangerReachesControl) << "the stranger cannot connect even where anyone may";
  // An empty optional does not equal false, so an attempt that could not be made fails here as
  // well.
  EXPECT_EQ(strangerCanConnect(socketPath()), false) << "another user reached the engine";

  runtime_->process().signal(SIGTERM);
  ASSERT_TRUE(runtime_->process().wait(10s));
  EXPECT_FALSE(base::pathExists(socketPath())) << "the socket outlived the engine";
}

TEST_F(EngineChild, ADeadEngineIsNoticedAndReplaced) {
  installModels();
  startRuntime();
  std::string id = createChat();
  ASSERT_EQ(ask(id, "第一问").types().back(), "done");
  EXPECT_EQ(health()["active_model"], kPlainModel);
  std::vector<pid_t> first = engines();
  ASSERT_EQ(first.size(), 1u);

  ::kill(first[0], SIGKILL);
  json after;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    after = health();
    if (after["active_model"] == "") break;
    std::this_thread::sleep_for(50ms);
  }
  // `after` holds the last poll, so running out of time fails here.
  EXPECT_EQ(after["active_model"], "") << "a dead engine is reported as loaded";
  EXPECT_FALSE(base::pathExists(socketPath())) << "a dead engine's socket stays";

  ChatAnswer second = ask(id, "第二问");
  // "loading" shows that this question started a new engine.
  ASSERT_EQ(second.types(), (std::vector<std::string>{"loading", "generating", "message", "message", "done"}))
      << second.body;
  EXPECT_EQ(second.lines.back()["message"]["content"], "你好");
  std::vector<pid_t> now = engines();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);
}

}  // namespace
}  // namespace velmo::testing
