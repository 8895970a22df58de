/*
 * Launches the runtime as a child process and keeps what is needed to reach and stop it.
 * startRuntime settles the data folder, token, port and program path before it spawns, so a
 * failure in any of these returns before a process exists. The address and token go to the child
 * by argument and environment and stay in RuntimeState, from which runtimeConnection answers.
 * Output comes back through the relayEvents callbacks, which run on Sidecar's relay thread.
 * stopRuntime takes the child out of the state under its lock.
 */
#include "lib/runtime_supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/system_errors.h"
#include "base/utf8.h"
#include "lib/app_paths.h"

namespace velmo::shell {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kRelayPrefix = "[velmo-runtime] ";

// write may accept only part of the text, so the loop advances by what was taken and retries after
// EINTR. On another error the rest is dropped and the caller is not told.
void writeWhole(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The callbacks capture nothing, so they stay valid on the detached relay thread even after
// RuntimeState is gone. Each joins text and newline into one string first, so a line normally goes
// out in a single write.
SidecarEvents relayEvents() {
  SidecarEvents events;
  events.onLine = [](OutputStream stream, std::string_view line) {
    writeWhole(stream == OutputStream::Stdout ? STDOUT_FILENO : STDERR_FILENO, relayLine(line) + "\n");
  };
  events.onError = [](const std::string& error) {
    writeWhole(STDERR_FILENO, std::string(kRelayPrefix) + "error=" + error + "\n");
  };
  events.onTerminated = [](const SidecarExit& exit) { writeWhole(STDOUT_FILENO, terminationLine(exit) + "\n"); };
  return events;
}

// stat follows symbolic links, so a link to a regular file counts; a stat error gives false.
bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Stores the path functions without calling them; startRuntime resolves the paths.
RuntimeLaunch RuntimeLaunch::forThisApp() {
  RuntimeLaunch launch;
  launch.dataDir = &appDataDir;
  launch.executableDir = &shell::executableDir;
  launch.resourceDir = &shell::resourceDir;
  return launch;
}

std::string relayLine(std::string_view line) { return std::string(kRelayPrefix) + base::toValidUtf8(line); }

// Exit code 0 gives "terminated=code: 0, signal: none" after the prefix; death by SIGKILL gives
// "code: none, signal: 9".
std::string terminationLine(const SidecarExit& exit) {
  auto part = [](const std::optional<int>& value) { return value ? std::to_string(*value) : std::string("none"); };
  return std::string(kRelayPrefix) + "terminated=code: " + part(exit.code) + ", signal: " + part(exit.signal);
}

std::string tokenFromBytes(const std::array<uint8_t, 32>& bytes) {
  std::string token = "vm_";
  // Two hex digits and the closing null. "%02x" keeps a leading zero, so byte 10 becomes "0a" and
  // the token is always 3 + 64 = 67 characters.
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    token += digits;
  }
  return token;
}

Result<std::string> makeToken() {
  std::array<uint8_t, 32> bytes{};
  size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so `filled` marks where the
  // next call continues.
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("生成 Runtime token 失败：" + base::systemErrorText(errno));
    filled += static_cast<size_t>(n);
  }
  return tokenFromBytes(bytes);
}

Result<uint16_t> reservePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("reserve runtime port failed: " + base::systemErrorText(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads which one it took.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error("reserve runtime port failed: " + base::systemErrorText(err));
  }
  socklen_t length = sizeof address;
  int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error("resolve runtime port failed: " + base::systemErrorText(err));
  return ntohs(address.sin_port);
}

Result<std::shared_ptr<RuntimeState>> startRuntime(const RuntimeLaunch& launch) {
  auto dataDir = launch.dataDir();
  if (!dataDir) return Error("resolve app data failed: " + dataDir.error().message());
  // 0700: the directory holds the user's chats.
  if (auto made = base::ensureDir(*dataDir, 0700); !made) {
    return Error("create app data failed: " + made.error().message());
  }
  auto token = makeToken();
  if (!token) return token.error();
  auto port = reservePort();
  if (!port) return port.error();
  const std::string listen = "127.0.0.1:" + std::to_string(*port);

  auto exeDir = launch.executableDir();
  if (!exeDir) return Error("resolve runtime failed: " + exeDir.error().message());
  SidecarCommand command;
  command.program = base::joinPath(*exeDir, "velmo-runtime");
  command.args = {"--listen", listen};
  command.env = {{"VELMO_TOKEN", *token}, {"VELMO_HOME", *dataDir}};
  // The engine is optional: without a resource folder or the file itself, the variable is left
  // unset and the start goes on.
  if (auto resources = launch.resourceDir()) {
    std::string engine = base::joinPath(base::joinPath(*resources, "engine"), "llama-server");
    if (isRegularFile(engine)) command.env.emplace_back("VELMO_LLAMA_SERVER", engine);
  }
  command.env.insert(command.env.end(), launch.extraEnv.begin(), launch.extraEnv.end());

  auto child = Sidecar::spawn(command, relayEvents());
  if (!child) return Error("start runtime failed: " + child.error().message());
  auto state = std::make_shared<RuntimeState>();
  state->baseUrl = "http://" + listen;
  state->token = *token;
  state->child = std::move(*child);
  return state;
}

std::unique_ptr<Sidecar> stopRuntime(RuntimeState& state) {
  std::lock_guard lock(state.mu);
  // The move leaves state.child null, so a second call, even a concurrent one, signals nothing and
  // returns null.
  std::unique_ptr<Sidecar> child = std::move(state.child);
  if (child && !child->signalGroup(SIGTERM)) child->kill();
  return child;
}

// Takes no lock because it reads only the two fields that never change, not `child`.
base::OrderedJson runtimeConnection(const RuntimeState& state) {
  base::OrderedJson out = base::OrderedJson::object();
  out["base_url"] = state.baseUrl;
  out["token"] = state.token;
  return out;
}

}  // namespace velmo::shell
