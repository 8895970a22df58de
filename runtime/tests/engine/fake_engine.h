// Test helper: the fake llama-server from tools/fake-engine behind a wrapper
// script that carries its script and recording files, so each test gets its
// own engine without touching the test process's environment.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/manager.h"
#include "support/temp_dir.h"

namespace velmo::engine::testing {

class FakeEngine {
 public:
  explicit FakeEngine(const std::string& scriptJson = "{}") {
    write(dir_.file("script.json"), scriptJson);
    bin_ = dir_.file("llama-server");
    write(bin_, "#!/bin/sh\n"
                "export FAKE_ENGINE_SCRIPT='" + dir_.file("script.json") + "'\n"
                "export FAKE_ENGINE_ARGS_FILE='" + dir_.file("args.jsonl") + "'\n"
                "export FAKE_ENGINE_REQUESTS_FILE='" + dir_.file("requests.jsonl") + "'\n"
                "export FAKE_ENGINE_CONNECTIONS_FILE='" + dir_.file("connections") + "'\n"
                "export FAKE_ENGINE_LISTINGS_FILE='" + dir_.file("listings") + "'\n"
                "export FAKE_ENGINE_ENV_FILE='" + dir_.file("environments.jsonl") + "'\n"
                "exec " + python() + " '" VELMO_TOOLS_DIR "/fake-engine/fake_engine.py' \"$@\"\n");
    ::chmod(bin_.c_str(), 0755);
  }

  const std::string& bin() const { return bin_; }
  // The data directory to give the manager: its log goes to logDir().
  std::string home() const { return dir_.path(); }
  std::string logDir() const { return dir_.file("logs"); }
  std::string dir() const { return dir_.path(); }

  // The argument lists of every start so far.
  std::vector<std::vector<std::string>> starts() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : lines("args.jsonl")) {
      out.push_back(base::Json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }
  // The completion request bodies received so far, verbatim.
  std::vector<std::string> requests() const { return lines("requests.jsonl"); }
  // One line per client connection accepted so far.
  std::vector<std::string> connections() const { return lines("connections"); }
  // How often the engine was asked to list its devices.
  size_t listings() const { return lines("listings").size(); }
  // The VK_* environment variables of every start so far.
  std::vector<std::map<std::string, std::string>> environments() const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& line : lines("environments.jsonl")) {
      out.push_back(base::Json::parse(line).get<std::map<std::string, std::string>>());
    }
    return out;
  }

  // The system's interpreter: a version-manager shim in front of python3 on
  // PATH can take seconds to start on a busy machine.
  static std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  std::vector<std::string> lines(const std::string& name) const {
    std::ifstream in(dir_.file(name));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  velmo::testing::TempDir dir_;
  std::string bin_;
};

// Short waits so that failures show in seconds; the product's values are the defaults.
inline EngineTimings fastTimings() {
  EngineTimings t;
  t.readyPoll = std::chrono::milliseconds(50);
  t.readyTimeout = std::chrono::milliseconds(10'000);
  t.stopGrace = std::chrono::milliseconds(1'000);
  t.killWait = std::chrono::milliseconds(1'000);
  return t;
}

// True while a process with this id exists (zombies included).
inline bool processExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace velmo::engine::testing
