/*
 * Builds the runtime's configuration from environment variables and then lets command-line options
 * override it. One table of options serves both the parser and the usage text, each entry naming
 * the config field it fills. Parsing stops at the first problem or help request and reports it in
 * the outcome. The environment is reached only through a lookup function, so callers can supply
 * their own.
 */
#include "server/command_line.h"

#include <cstdlib>
#include <map>

#include "base/files.h"

namespace velmo::server {

namespace {

struct OptionSpec {
  const char* name;
  const char* help;
  // A pointer to member lets one loop read or set whichever string the option stands for; a new
  // string option needs only a table row.
  std::string RuntimeConfig::*field;
};

// Sorted by name, the order the usage lists them in.
const OptionSpec kOptions[] = {
    {"home", "runtime data directory", &RuntimeConfig::home},
    {"listen", "runtime listen address", &RuntimeConfig::listen},
    {"llama-server", "path to llama-server", &RuntimeConfig::llamaServer},
};

const OptionSpec* findOption(const std::string& name) {
  for (const OptionSpec& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

std::string usageText(const RuntimeConfig& defaults) {
  std::string out = "Usage of velmo-runtime:\n";
  for (const OptionSpec& option : kOptions) {
    out += "  -" + std::string(option.name) + " string\n    \t" + option.help;
    const std::string& value = defaults.*option.field;
    if (!value.empty()) out += " (default \"" + value + "\")";
    out += "\n";
  }
  return out;
}

CommandLine invalid(CommandLine result, std::string problem) {
  result.outcome = CommandLine::Outcome::Invalid;
  result.problem = std::move(problem);
  return result;
}

}  // namespace

EnvLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::string envOr(const EnvLookup& env, const std::string& key, const std::string& fallback) {
  std::optional<std::string> value = env(key);
  // A variable set to the empty string counts as unset here.
  return value && !value->empty() ? *value : fallback;
}

std::string defaultHome(const EnvLookup& env) {
  std::string home = env("HOME").value_or("");
#ifdef __APPLE__
  if (home.empty()) return ".velmo";
  return base::joinPath(base::joinPath(home, "Library/Application Support"), "Velmo");
#else
  std::string config = env("XDG_CONFIG_HOME").value_or("");
  // A relative XDG_CONFIG_HOME is ignored like an empty one, and the path falls back to .config
  // under HOME.
  if (config.empty() || config.front() != '/') {
    if (home.empty()) return ".velmo";
    config = base::joinPath(home, ".config");
  }
  return base::joinPath(config, "Velmo");
#endif
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const EnvLookup& env) {
  CommandLine result;
  RuntimeConfig& config = result.config;
  config.listen = envOr(env, "VELMO_LISTEN", kDefaultListen);
  config.home = envOr(env, "VELMO_HOME", defaultHome(env));
  config.llamaServer = env("VELMO_LLAMA_SERVER").value_or("");
  config.token = env("VELMO_TOKEN").value_or("");
  // Built before the options are read, so the defaults it shows include the environment but not
  // the command line. The token has no table row and so does not appear.
  result.usage = usageText(config);

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first plain argument ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return invalid(std::move(result), "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Only the first "=" splits, so "-home=a=b" gives the value "a=b", and "-home=" sets an empty
    // value instead of taking the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      result.outcome = CommandLine::Outcome::Help;
      return result;
    }
    const OptionSpec* option = findOption(name);
    if (!option) return invalid(std::move(result), "flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return invalid(std::move(result), "flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-home -listen" sets home to "-listen".
      // Advancing i keeps it from being read again as an option.
      value = args[++i];
    }
    config.*option->field = *value;
  }
  return result;
}

}  // namespace velmo::server
