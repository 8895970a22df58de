// The runtime's configuration from its command line and environment.
// Options: -listen, -listen-fd, -home, -llama-server, each with one or two
// leading dashes and its value as the next argument or after "="; the switch
// -exit-with-stdin (true when given alone, or "=true"/"=false"). -h / -help
// asks for the usage. Parsing stops at the first argument that is not an option (or after
// "--"); the rest is ignored. An option beats its environment variable, which
// beats the built-in default (envOr treats an empty variable as unset).
//
// Pure functions of their inputs (the environment comes in as a lookup), so
// tests need no process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmo::app {

inline constexpr char kDefaultListen[] = "127.0.0.1:11588";

// Returns the variable's value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup processEnvironment();

struct RuntimeConfig {
  std::string listen;
  // A listening socket handed over by the parent (the desktop shell binds it
  // before the runtime exists, so no other program can take the port
  // first); -1: listen on `listen` instead.
  int listenFd = -1;
  std::string home;
  std::string llamaServer;
  std::string token;
  // End when standard input reaches its end: the parent holds the other end
  // of that pipe, so it closes exactly when the parent is gone.
  bool exitWithStdin = false;
};

struct CommandLine {
  enum class Outcome { Run, Help, Invalid };
  Outcome outcome = Outcome::Run;
  RuntimeConfig config;
  std::string problem;  // for Invalid: what was wrong, e.g. "flag needs an argument: -home"
  std::string usage;    // the usage text with the defaults in effect
};

std::string envOr(const EnvLookup& env, const std::string& key, const std::string& fallback);

// The per-user configuration directory joined with "Velmo" (Linux: an
// absolute $XDG_CONFIG_HOME, else $HOME/.config; macOS: ~/Library/Application
// Support); ".velmo" when no home directory is known.
std::string defaultHome(const EnvLookup& env);

// `args` without the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args, const EnvLookup& env);

}  // namespace velmo::app
