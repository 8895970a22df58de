/*
 * Finds out from /proc and from a real connection attempt how an engine process can be reached.
 * Port lookup joins two sources: the socket inodes behind a process's open descriptors, and the
 * kernel's TCP tables, which name the inode of each socket. The connection probe runs a small
 * script as another user and turns its exit status into yes, no or unknown. Processes may vanish
 * during a scan, so entries that cannot be read are skipped.
 */
#include "support/engine_reach.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/files.h"

namespace velmo::testing {

namespace {

// A directory that cannot be opened gives an empty list. "." and ".." are included; the callers
// drop them through atoi and readlink.
std::vector<std::string> directory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) names.emplace_back(entry->d_name);
  if (dir) ::closedir(dir);
  return names;
}

// The inodes of the sockets that process `pid` holds open.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : directory(fds)) {
    char target[256];
    ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string link(target, static_cast<size_t>(n));
    // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from position 8:
    // "12345".
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  return inodes;
}

}  // namespace

// Arguments in cmdline are separated by NUL bytes, so `name` has to lie within one argument. A
// zombie has an empty cmdline and is therefore not found by a non-empty name, unlike in
// childrenOf.
std::vector<pid_t> childProcesses(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const std::string& entry : directory("/proc")) {
    pid_t pid = std::atoi(entry.c_str());
    if (pid <= 0) continue;
    auto stat = base::readFile("/proc/" + entry + "/stat");
    auto cmdline = base::readFile("/proc/" + entry + "/cmdline");
    if (!stat || !cmdline || cmdline->find(name) == std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold spaces, so count from its end.
    size_t close = stat->rfind(')');
    // From the closing parenthesis, 4 characters on is the parent's pid: space, state letter and
    // space lie between.
    if (close != std::string::npos && std::atoi(stat->c_str() + close + 4) == parent) found.push_back(pid);
  }
  return found;
}

// The net tables under a pid list the sockets of its whole network namespace, so the inode check
// is what narrows them to this process.
std::vector<int> listeningTcpPorts(pid_t pid) {
  std::set<std::string> inodes = socketInodes(pid);
  std::vector<int> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: LISTEN
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080.
      ports.push_back(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// False covers every OSError from the connect, so a socket path that does not exist also counts as
// refused.
std::optional<bool> strangerCanConnect(const std::string& path) {
  if (::geteuid() != 0 || !base::pathExists("/usr/bin/setpriv")) return std::nullopt;
  // Exit status 0: connected; 3: refused.
  std::string command =
      "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '"
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "try:\n"
      "    s.connect(sys.argv[1])\n"
      "except OSError:\n"
      "    sys.exit(3)\n"
      "' '" + path + "'";
  int status = std::system(command.c_str());
  if (!WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) == 0) return true;
  // Python itself exits with 1 on an uncaught error, so the separate status 3 keeps a broken probe
  // from passing for a refusal.
  if (WEXITSTATUS(status) == 3) return false;
  return std::nullopt;
}

}  // namespace velmo::testing
