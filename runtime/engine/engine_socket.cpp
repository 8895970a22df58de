/*
 * Chooses the folder for the engine's socket and cleans up after it. prepare() uses the home's
 * engine folder if the socket path fits, else a fresh temporary one, and clears any leftover
 * socket there.
 */
#include "engine/engine_socket.h"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/files.h"
#include "engine/private_folder.h"

namespace velmo::engine {

namespace {

constexpr const char* kSocketName = "engine.sock";
// One byte of sun_path is kept for the closing NUL.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// The 1 is the slash: with a limit of 107, a folder may have 95 bytes, as 95 + 1 + 11 = 107.
bool fits(const std::string& folder) { return folder.size() + 1 + std::string(kSocketName).size() <= kMaxSocketPath; }

base::Result<std::string> makeTemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp && fits(std::string(tmp) + "/velmo-engine-XXXXXX") ? tmp : "/tmp";
  std::string pattern = base::joinPath(base, "velmo-engine-XXXXXX");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return base::fileError("创建目录", pattern, errno);
  return std::string(name.data());
}

}  // namespace

base::Result<EngineSocket> EngineSocket::prepare(const std::string& home) {
  EngineSocket socket;
  std::string folder = base::joinPath(home, "engine");
  if (fits(folder)) {
    if (auto made = makePrivateFolder(folder); !made) return made.error();
  } else {
    base::Result<std::string> made = makeTemporaryFolder();  // mkdtemp makes it 0700
    if (!made) return made.error();
    folder = socket.temporaryFolder_ = *made;
  }
  socket.path_ = base::joinPath(folder, kSocketName);
  socket.removeSocket();
  return socket;
}

EngineSocket::EngineSocket(EngineSocket&& other) noexcept
    : path_(std::exchange(other.path_, "")), temporaryFolder_(std::exchange(other.temporaryFolder_, "")) {}

EngineSocket::~EngineSocket() {
  // Empty after a move, so only the new owner cleans up.
  if (path_.empty()) return;
  removeSocket();
  // Must follow the unlink, as rmdir removes only empty folders.
  if (!temporaryFolder_.empty()) ::rmdir(temporaryFolder_.c_str());
}

void EngineSocket::removeSocket() const {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace velmo::engine
