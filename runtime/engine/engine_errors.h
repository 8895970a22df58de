// What the user reads when the local engine fails: what happened, in plain
// words, and where its log is (the full path of engine.log). The engine runs
// on this computer, so nothing here ever speaks of a network; the codes and
// texts of llama-server stay in the log and, shortened, in brackets.
//
// Pure functions; the manager and the completion stream call them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::engine {

inline constexpr std::string_view kEngineNotInstalled = "本地推理引擎尚未安装，请在设置中配置 llama-server";
inline constexpr std::string_view kAnswerCutByReload = "回答已中断：推理引擎已为其他会话重新加载";

// How a child ended, from its exit result ("exit status 3", "signal: killed"):
// "推理引擎意外退出（退出码 3）", "推理引擎被系统强制结束，可能是内存不足", ...
std::string exitDescription(const base::Error& exit);

// A cause that llama-server wrote into its log output, in the user's words
// ("无法加载模型文件…"), or "" when the output names none that we know.
std::string logDiagnosis(std::string_view logOutput);

// The child ended before it was ready: `exit` is its exit result (success for
// a clean exit), `logOutput` what it wrote into engine.log.
base::Error startFailed(const base::Result<void>& exit, std::string_view logOutput, const std::string& logPath);
// The load was given up: the engine's log stayed quiet for `limit`, or (when
// `ceilingReached`) the load lasted `limit` in all.
base::Error loadTimedOut(std::chrono::milliseconds limit, bool ceilingReached, std::string_view logOutput,
                         const std::string& logPath);

// The engine answered a completion request with `status` and `body`.
base::Error engineRefused(long status, std::string_view body, const std::string& logPath);
// The engine ended a stream with an error event carrying `message`.
base::Error generationFailed(std::string_view message, const std::string& logPath);

// A completion broke off without the engine saying why.
enum class CutOff {
  Crashed,           // the child exited; `exit` says how
  Reloaded,          // the manager replaced the child for another question
  ConnectionLost,    // the child runs on, the connection broke
};
base::Error answerCutOff(CutOff cause, const base::Error& exit, const std::string& logPath);

}  // namespace velmo::engine
