/*
 * Checks how arguments and environment variables turn into the runtime's configuration, or into a
 * help or error outcome. The environment is passed in as a lookup function, so no test depends on
 * the variables of the process that runs it. Most tests are tables: each row is parsed afresh and
 * its outcome compared before or along with its values. Together they fix the precedence (option,
 * then environment, then default), the syntax of options and the exact wording of usage and
 * problems.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <map>

namespace velmo::app {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup stays valid after the argument is gone. A missing
  // variable gives nullopt while one set to nothing gives "", and the code under test sees that
  // difference.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DefaultHome, FollowsTheConfigurationDirectory) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string home;
  };
  // XDG_CONFIG_HOME wins only when it is an absolute path; a relative or empty value falls back to
  // .config below HOME. Without a usable value in either variable, the result is the relative
  // ".velmo".
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.config/Velmo"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/Velmo"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative/dir"}}, "/home/u/.config/Velmo"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}}, "/home/u/.config/Velmo"},
      {{{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/Velmo"},
      {{}, ".velmo"},
      {{{"HOME", ""}}, ".velmo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultHome(envOf(c.env)), c.home);
  }
}

TEST(CommandLine, OptionsBeatEnvironmentWhichBeatsDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string listen, home, llamaServer;
  };
  const std::map<std::string, std::string> base = {{"HOME", "/h"}};
  auto env = [&](std::map<std::string, std::string> extra) {
    // insert leaves existing keys alone, so a row could set its own HOME and keep it.
    extra.insert(base.begin(), base.end());
    return extra;
  };
  // An empty variable counts as unset, but an empty option does not: "-home=" gives an empty home
  // although VELMO_HOME is "/data". One dash or two mean the same, and a repeated option takes its
  // last value, so port 3 beats port 2. An option that needs a value takes the next argument even
  // if it starts with a dash, as in "-home -weird".
  const Case cases[] = {
      {{}, env({}), "127.0.0.1:11588", "/h/.config/Velmo", ""},
      {{}, env({{"VELMO_LISTEN", "127.0.0.1:9"}, {"VELMO_HOME", "/data"}, {"VELMO_LLAMA_SERVER", "/bin/ls"}}),
       "127.0.0.1:9", "/data", "/bin/ls"},
      {{}, env({{"VELMO_LISTEN", ""}, {"VELMO_HOME", ""}}), "127.0.0.1:11588", "/h/.config/Velmo", ""},
      {{"-listen", "127.0.0.1:1", "--home=/x", "-llama-server=/e"}, env({{"VELMO_LISTEN", "127.0.0.1:9"}}),
       "127.0.0.1:1", "/x", "/e"},
      {{"--listen", "127.0.0.1:2", "-listen=127.0.0.1:3"}, env({}), "127.0.0.1:3", "/h/.config/Velmo", ""},
      {{"-home="}, env({{"VELMO_HOME", "/data"}}), "127.0.0.1:11588", "", ""},
      {{"-home", "-weird"}, env({}), "127.0.0.1:11588", "-weird", ""},
      // Options end at the first plain argument or at "--".
      {{"serve", "-listen", "x"}, env({}), "127.0.0.1:11588", "/h/.config/Velmo", ""},
      {{"-home", "/a", "--", "-listen", "x"}, env({}), "127.0.0.1:11588", "/a", ""},
      {{"-home", "/a", "-", "-bogus"}, env({}), "127.0.0.1:11588", "/a", ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Names the row in a failure message by its arguments, since the rows have no names of their
    // own.
    SCOPED_TRACE(joined);
    CommandLine parsed = parseCommandLine(c.args, envOf(c.env));
    ASSERT_EQ(parsed.outcome, CommandLine::Outcome::Run) << parsed.problem;
    EXPECT_EQ(parsed.config.listen, c.listen);
    EXPECT_EQ(parsed.config.home, c.home);
    EXPECT_EQ(parsed.config.llamaServer, c.llamaServer);
  }
}

TEST(CommandLine, ReadsTheTokenFromTheEnvironmentOnly) {
  EXPECT_EQ(parseCommandLine({}, envOf({{"VELMO_TOKEN", "vm_x"}})).config.token, "vm_x");
  EXPECT_EQ(parseCommandLine({}, envOf({})).config.token, "");
  // There is no such option, so passing a token as an argument is refused like any unknown flag.
  EXPECT_EQ(parseCommandLine({"-token", "x"}, envOf({})).outcome, CommandLine::Outcome::Invalid);
}

TEST(CommandLine, ReadsTheInheritedSocketAndTheStdinSwitch) {
  struct Case {
    std::vector<std::string> args;
    int listenFd;
    bool exitWithStdin;
  };
  // A descriptor of -1 means that none was given, which is also why "-1" is refused as an explicit
  // value in the test below.
  const Case cases[] = {
      {{}, -1, false},
      {{"--listen-fd", "3", "--exit-with-stdin"}, 3, true},
      {{"-listen-fd=12", "-exit-with-stdin=false"}, 12, false},
      {{"-exit-with-stdin", "-home", "/x"}, -1, true},
      {{"-exit-with-stdin=true"}, -1, true},
      // A switch never takes the next argument as its value.
      {{"-exit-with-stdin", "false"}, -1, true},
  };
  for (const Case& c : cases) {
    CommandLine parsed = parseCommandLine(c.args, envOf({{"HOME", "/h"}}));
    ASSERT_EQ(parsed.outcome, CommandLine::Outcome::Run) << parsed.problem;
    EXPECT_EQ(parsed.config.listenFd, c.listenFd);
    EXPECT_EQ(parsed.config.exitWithStdin, c.exitWithStdin);
  }
}

TEST(CommandLine, ReportsHelpAndInvalidArguments) {
  struct Case {
    std::vector<std::string> args;
    CommandLine::Outcome outcome;
    std::string problem;
  };
  using O = CommandLine::Outcome;
  // Help ends parsing successfully even after other options, and leaves the problem empty.
  // Problems about a known or unknown flag name it with a single dash, so "--llama-server" is
  // reported as "-llama-server"; a syntax error repeats the argument as it was typed. Descriptors
  // must be numbers from 0 up, and a switch accepts only a boolean after "=".
  const Case cases[] = {
      {{"-h"}, O::Help, ""},
      {{"--help"}, O::Help, ""},
      {{"-listen", "x", "-help"}, O::Help, ""},
      {{"-port", "1"}, O::Invalid, "flag provided but not defined: -port"},
      {{"-listen"}, O::Invalid, "flag needs an argument: -listen"},
      {{"-home", "/x", "--llama-server"}, O::Invalid, "flag needs an argument: -llama-server"},
      {{"---listen", "x"}, O::Invalid, "bad flag syntax: ---listen"},
      {{"-=x"}, O::Invalid, "bad flag syntax: -=x"},
      {{"-listen-fd", "three"}, O::Invalid, "invalid value \"three\" for flag -listen-fd: parse error"},
      {{"-listen-fd", "-1"}, O::Invalid, "invalid value \"-1\" for flag -listen-fd: parse error"},
      {{"-listen-fd"}, O::Invalid, "flag needs an argument: -listen-fd"},
      {{"-exit-with-stdin=maybe"}, O::Invalid, "invalid boolean value \"maybe\" for -exit-with-stdin: parse error"},
  };
  for (const Case& c : cases) {
    // front() needs at least one argument, so a row with an empty list must not be added here.
    SCOPED_TRACE(c.args.front());
    CommandLine parsed = parseCommandLine(c.args, envOf({{"HOME", "/h"}, {"VELMO_LISTEN", "127.0.0.1:7"}}));
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.problem, c.problem);
  }
}

TEST(CommandLine, UsageListsEachOptionWithHelpAndEffectiveDefault) {
  CommandLine parsed = parseCommandLine({"-h"}, envOf({{"HOME", "/h"}, {"VELMO_LISTEN", "127.0.0.1:7"}}));
  // Options come in alphabetical order. The switch shows no value type, and options without a
  // default to report show none.
  EXPECT_EQ(parsed.usage,
            "Usage of velmo-runtime:\n"
            "  -exit-with-stdin\n    \tend when standard input closes (the parent process is gone)\n"
            "  -home string\n    \truntime data directory (default \"/h/.config/Velmo\")\n"
            "  -listen string\n    \truntime listen address (default \"127.0.0.1:7\")\n"
            "  -listen-fd int\n    \tinherited listening socket to serve on instead of -listen\n"
            "  -llama-server string\n    \tpath to llama-server\n");
}

}  // namespace
}  // namespace velmo::app
