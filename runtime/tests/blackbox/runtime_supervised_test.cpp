// The runtime as the desktop shell starts it: on a listening socket the shell
// bound before the runtime existed, tied to the shell by its standard input,
// and alone on its data directory. (That a killed runtime takes its engine
// along is shown with the real llama-server, in real/: the fake engine ends
// with its parent by itself.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "chats_fixture.h"
#include "support/child_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

// A listening socket on a port the system picked, inherited by children
// (no close-on-exec), as the shell hands it to the runtime.
struct InheritedListener {
  InheritedListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~InheritedListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// A pipe whose read end children inherit: their standard input, as the
// shell's pipe is the runtime's.
struct InheritedPipe {
  InheritedPipe() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  }
  ~InheritedPipe() {
    ::close(fds[0]);
    closeWriteEnd();
  }
  void closeWriteEnd() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

std::map<std::string, std::optional<std::string>> runtimeEnv() {
  return {{"VELMO_TOKEN", kChatsToken}, {"VELMO_LISTEN", std::nullopt}, {"VELMO_HOME", std::nullopt}};
}

int healthStatus(int port, const std::string& token) {
  RawConnection conn(port);
  std::string request = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  if (!conn.send(request + "\r\n")) return 0;
  auto answer = conn.readResponse();
  return answer ? answer->status : 0;
}

void expectExit(ChildProcess& process, int code, std::chrono::milliseconds limit) {
  auto exit = process.wait(limit);
  ASSERT_TRUE(exit) << "still running\n" << process.errors();
  EXPECT_TRUE(exit->exited) << "signal " << exit->signal;
  EXPECT_EQ(exit->code, code) << process.errors();
}

TEST(SupervisedRuntime, ServesOnTheInheritedSocketAndEndsWhenItsInputCloses) {
  TempDir home;
  InheritedListener listener;
  ASSERT_GT(listener.port, 0);
  InheritedPipe input;
  // The pipe becomes standard input; the runtime keeps no other copy of it.
  std::string command = "exec \"$0\" \"$@\" <&" + std::to_string(input.fds[0]) + " " +
                        std::to_string(input.fds[0]) + "<&-";
  ChildProcess runtime({"/bin/sh", "-c", command, VELMO_RUNTIME_BIN, "-listen-fd", std::to_string(listener.fd),
                        "-exit-with-stdin", "-home", home.path()},
                       runtimeEnv());

  int status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       status == 0 && std::chrono::steady_clock::now() < deadline;) {
    status = healthStatus(listener.port, kChatsToken);
    if (status == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200) << runtime.errors();
  EXPECT_EQ(healthStatus(listener.port, ""), 401);
  EXPECT_TRUE(runtime.waitForErrorText("start listen=127.0.0.1:" + std::to_string(listener.port) + " ", 5s))
      << runtime.errors();

  // Nothing arriving on the pipe is not its end.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(runtime.running());
  input.closeWriteEnd();
  expectExit(runtime, 0, 10s);
}

TEST(SupervisedRuntime, AParentGoneBeforeTheStartEndsIt) {
  // Standard input that has already reached its end: the parent that held
  // the pipe ended before the runtime could look at it.
  TempDir home;
  InheritedListener listener;
  ChildProcess runtime({VELMO_RUNTIME_BIN, "-listen-fd", std::to_string(listener.fd), "-exit-with-stdin", "-home",
                        home.path()},
                       runtimeEnv());
  expectExit(runtime, 0, 10s);
}

TEST(SupervisedRuntime, RefusesWhatIsNotAListeningSocket) {
  TempDir home;
  InheritedPipe notASocket;
  ChildProcess runtime({VELMO_RUNTIME_BIN, "-listen-fd", std::to_string(notASocket.fds[0]), "-home", home.path()},
                       runtimeEnv());
  expectExit(runtime, 1, 10s);
  EXPECT_NE(runtime.errors().find("listen fd " + std::to_string(notASocket.fds[0]) + ": not a listening TCP socket"),
            std::string::npos)
      << runtime.errors();
}

class RuntimeDataDir : public ChatsRuntime {};

TEST_F(RuntimeDataDir, ASecondRuntimeOnTheSameDirectoryRefusesAndNothingIsLost) {
  installModels();
  startRuntime();
  std::string before = createChat();

  RuntimeOptions options;
  options.home = home();
  options.token = kChatsToken;
  RuntimeProcess second(options);
  expectExit(second.process(), 3, 20s);
  EXPECT_NE(second.process().errors().find("数据目录 " + home() + " 正由另一个 Velmo 运行时使用"), std::string::npos)
      << second.process().errors();
  EXPECT_EQ(healthStatus(second.port(), kChatsToken), 0) << "the second runtime listens";

  std::string after = createChat();
  auto file = nlohmann::json::parse(*base::readFile(home() + "/chats.json"));
  EXPECT_TRUE(file.contains(before));
  EXPECT_TRUE(file.contains(after));

  // Once the first has ended, the directory is free again.
  runtime_->process().signal(SIGTERM);
  ASSERT_TRUE(runtime_->process().wait(10s));
  RuntimeProcess third(options);
  EXPECT_TRUE(third.waitReady()) << third.process().errors();
  third.process().signal(SIGTERM);
  third.process().wait(10s);
}

}  // namespace
}  // namespace velmo::testing
