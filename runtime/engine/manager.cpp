#include "engine/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace velmo::engine {

namespace {

std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      return candidate;
    }
  }
  return "";
}

}  // namespace

int availableLocalPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kFallbackEnginePort;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = kFallbackEnginePort;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::shared_ptr<Manager> Manager::New(std::string bin, std::string logDir) {
  if (bin.empty()) bin = lookPath("llama-server");
  return std::shared_ptr<Manager>(new Manager(std::move(bin), std::move(logDir), availableLocalPort()));
}

Manager::Manager(std::string bin, std::string logDir, int port)
    : bin_(std::move(bin)),
      logDir_(std::move(logDir)),
      port_(port),
      baseURL_("http://127.0.0.1:" + std::to_string(port)) {}

bool Manager::Available() const {
  struct stat st {};
  return !bin_.empty() && ::stat(bin_.c_str(), &st) == 0;
}

EngineStatus Manager::Status() {
  std::lock_guard lock(mu_);
  EngineStatus status;
  status.available = Available();
  status.message = status.available ? "llama.cpp 已就绪" : "未找到 llama-server，请设置 VELMO_LLAMA_SERVER";
  status.activeModel = activeModel_;
  return status;
}

base::Result<void> Manager::Close() {
  std::lock_guard lock(mu_);
  stopLocked();
  return {};
}

void Manager::stopLocked() { clearProcessLocked(); }

void Manager::clearProcessLocked() { activeModel_.clear(); }

}  // namespace velmo::engine
