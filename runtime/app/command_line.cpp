/*
 * Turns arguments and environment into a RuntimeConfig, with an outcome that tells the caller to
 * run, show the usage or report a problem. parseCommandLine first fills the config from the
 * environment and built-in defaults, then renders the usage from it, and only then lets options
 * overwrite fields. The option table drives both the usage text and the parsing: each row names
 * its kind and the config field it writes through a member pointer.
 */
#include "app/command_line.h"

#include <cstdlib>
#include <map>

#include "base/files.h"

namespace velmo::app {

namespace {

// Go's flag package's conventions: a text or number takes a value, a switch
// is set by its name alone.
enum class OptionKind { Text, Descriptor, Switch };

// Only the member pointer that fits kind is set: text for Text, number for Descriptor, flag for
// Switch. The parser dereferences it without a null check, so a new row must keep the pair
// matched.
struct OptionSpec {
  const char* name;
  const char* help;
  OptionKind kind;
  std::string RuntimeConfig::*text = nullptr;
  int RuntimeConfig::*number = nullptr;
  bool RuntimeConfig::*flag = nullptr;
};

// Sorted by name, the order the usage lists them in.
const OptionSpec kOptions[] = {
    {"exit-with-stdin", "end when standard input closes (the parent process is gone)", OptionKind::Switch,
     nullptr, nullptr, &RuntimeConfig::exitWithStdin},
    {"home", "runtime data directory", OptionKind::Text, &RuntimeConfig::home},
    {"listen", "runtime listen address", OptionKind::Text, &RuntimeConfig::listen},
    {"listen-fd", "inherited listening socket to serve on instead of -listen", OptionKind::Descriptor, nullptr,
     &RuntimeConfig::listenFd},
    {"llama-server", "path to llama-server", OptionKind::Text, &RuntimeConfig::llamaServer},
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
    out += "  -" + std::string(option.name);
    if (option.kind == OptionKind::Text) out += " string";
    if (option.kind == OptionKind::Descriptor) out += " int";
    out += "\n    \t" + std::string(option.help);
    if (option.kind == OptionKind::Text && !(defaults.*option.text).empty()) {
      out += " (default \"" + defaults.*option.text + "\")";
    }
    out += "\n";
  }
  return out;
}

// Accepts decimal digits only, so a sign such as in "-1" is refused. At most nine digits keep the
// value at or below 999999999, which fits a 32-bit int without overflow.
std::optional<int> parseDescriptor(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<bool> parseSwitch(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    return false;
  }
  return std::nullopt;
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
  return value && !value->empty() ? *value : fallback;
}

std::string defaultHome(const EnvLookup& env) {
  std::string home = env("HOME").value_or("");
#ifdef __APPLE__
  if (home.empty()) return ".velmo";
  return base::joinPath(base::joinPath(home, "Library/Application Support"), "Velmo");
#else
  std::string config = env("XDG_CONFIG_HOME").value_or("");
  // A relative XDG_CONFIG_HOME counts as unset: "conf" with HOME=/home/u gives
  // /home/u/.config/Velmo.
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
  // Built before any option is read, so the defaults shown include the environment but not this
  // command line.
  result.usage = usageText(config);

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is a plain argument too, hence the size check.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first plain argument ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return invalid(std::move(result), "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Splits at the first '=' only: "-home=a=b" gives home the value "a=b", and "-home=" gives it
    // an empty one, which differs from no value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Help wins over any later mistake, but a bad option before it is reported first.
    if (name == "h" || name == "help") {
      result.outcome = CommandLine::Outcome::Help;
      return result;
    }
    const OptionSpec* option = findOption(name);
    if (!option) return invalid(std::move(result), "flag provided but not defined: -" + name);
    if (option->kind == OptionKind::Switch) {
      // A switch never takes the next argument: in "-exit-with-stdin false" the word false ends
      // the options and the switch stays on.
      std::optional<bool> on = value ? parseSwitch(*value) : true;
      if (!on) return invalid(std::move(result), "invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      config.*option->flag = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return invalid(std::move(result), "flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-home -listen" sets home to "-listen".
      value = args[++i];
    }
    if (option->kind == OptionKind::Text) {
      config.*option->text = *value;
      continue;
    }
    std::optional<int> fd = parseDescriptor(*value);
    if (!fd) return invalid(std::move(result), "invalid value \"" + *value + "\" for flag -" + name + ": parse error");
    config.*option->number = *fd;
  }
  return result;
}

}  // namespace velmo::app
