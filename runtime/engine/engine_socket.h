// Where the engine listens: a UNIX socket in a private folder, so that the
// runtime alone can reach it. A loopback port would be open to every local
// program and web page, and could be taken by anyone between our choosing it
// and the engine binding it.
//
// The folder is <data directory>/engine. A socket path has at most 107
// bytes; when the data directory's path is too long for that, the folder is
// a fresh private one under the temporary directory instead, removed when
// the manager ends.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::engine {

class EngineSocket {
 public:
  // Makes (or tightens) the folder; the socket itself is the engine's to create.
  static base::Result<EngineSocket> prepare(const std::string& home);
  EngineSocket() = default;
  EngineSocket(EngineSocket&& other) noexcept;
  EngineSocket& operator=(EngineSocket&&) = delete;
  ~EngineSocket();

  const std::string& path() const { return path_; }
  // Removes the socket file: llama-server binds only where nothing exists,
  // and leaves its socket behind when it ends.
  void removeSocket() const;

 private:
  std::string path_;
  std::string temporaryFolder_;  // removed with this object; empty for the data directory's
};

}  // namespace velmo::engine
