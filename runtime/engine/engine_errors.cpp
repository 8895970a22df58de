/*
 * Turns the raw facts of an engine failure (exit text, log output, HTTP status and body) into a
 * Chinese sentence for the user, usually ending with the log's path. Failures while loading look
 * for a cause through logDiagnosis, and a failed start adds how the child ended from describeExit.
 * Failures during a request quote the engine's own text, which engineMessage extracts and
 * shortens. No state is kept, and the log's content is passed in by the caller.
 */
#include "engine/engine_errors.h"

#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"

namespace velmo::engine {

namespace {

// Counted in runes, not bytes: 200 Chinese characters of three bytes each keep all their 600
// bytes.
constexpr size_t kMaxQuotedRunes = 200;

std::string seeLog(const std::string& logPath) { return "。详细信息请查看日志 " + logPath; }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The message of llama-server's error object ({"error":{"message":...}}),
// else the text itself; trimmed and shortened for quoting.
std::string engineMessage(std::string_view body) {
  std::string text(base::trimSpace(body));
  base::Json parsed = base::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A body that is not JSON parses to a discarded value, which is no object, so the plain text
  // stands. An error object without a string message also leaves the whole body as the text.
  if (parsed.is_object() && parsed.contains("error")) {
    const base::Json& error = parsed["error"];
    if (error.is_string()) text = error.get<std::string>();
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      text = error["message"].get<std::string>();
    }
  }
  // A view into `text`, so `text` must not change from here on.
  std::string_view trimmed = base::trimSpace(text);
  size_t bytes = base::runePrefixBytes(trimmed, kMaxQuotedRunes);
  if (bytes == trimmed.size()) return base::toValidUtf8(trimmed);
  return base::toValidUtf8(trimmed.substr(0, bytes)) + "…";
}

// Empty text yields nothing at all, so callers can append the result without testing for a message
// first.
std::string inBrackets(const std::string& text) { return text.empty() ? "" : "（" + text + "）"; }

}  // namespace

namespace {

// How a child ended: as a sentence, and briefly, for brackets after a cause.
struct ExitWords {
  std::string sentence;
  std::string brief;
};

ExitWords describeExit(const base::Error& exit) {
  const std::string& text = exit.message();
  constexpr std::string_view kStatus = "exit status ";
  constexpr std::string_view kSignal = "signal: ";
  // rfind from position 0 is a prefix test. "exit status 3" leaves "3" after the prefix, so the
  // brief form is "退出码 3".
  if (text.rfind(kStatus, 0) == 0) {
    std::string code = "退出码 " + text.substr(kStatus.size());
    return {"推理引擎意外退出（" + code + "）", code};
  }
  if (text.rfind(kSignal, 0) == 0) {
    std::string name = text.substr(kSignal.size());
    // Only this signal gets the memory hint, since the system's out-of-memory killer ends
    // processes with SIGKILL.
    if (name == "killed") return {"推理引擎被系统强制结束，可能是内存不足", "被系统强制结束"};
    return {"推理引擎崩溃（" + name + "）", "崩溃：" + name};
  }
  return {"推理引擎意外退出（" + text + "）", text};
}

}  // namespace

std::string exitDescription(const base::Error& exit) { return describeExit(exit).sentence; }

std::string logDiagnosis(std::string_view logOutput) {
  // The needles below are matched against lowercased text, so they must be written in lower case.
  std::string log = base::lowerAscii(logOutput);
  // Most specific first: a failed allocation also fails the model's context,
  // and a projector that cannot be read is reported by the image loader as a
  // model that failed to load.
  if (contains(log, "failed to allocate") || contains(log, "unable to allocate") ||
      contains(log, "cannot allocate memory") || contains(log, "out of memory")) {
    return "内存不足，无法加载模型。可以在设置中调小上下文长度，或换用更小的模型";
  }
  if (contains(log, "failed to load multimodal model") || contains(log, "clip_init") ||
      contains(log, "mtmd_init_from_file")) {
    return "无法加载图片识别组件，文件可能已损坏，可在模型页删除后重新下载";
  }
  // Must precede the next test, which matches the same "failed to open gguf file" and would call a
  // missing file damaged.
  if (contains(log, "failed to open gguf file") && contains(log, "no such file")) {
    return "找不到模型文件，可在模型页重新下载";
  }
  if (contains(log, "failed to load model") || contains(log, "error loading model") ||
      contains(log, "failed to open gguf file")) {
    return "无法加载模型文件，文件可能已损坏或与本机的推理引擎不兼容，可在模型页删除后重新下载";
  }
  if (contains(log, "couldn't bind http server socket")) return "推理引擎无法建立本机连接";
  return "";
}

base::Error startFailed(const base::Result<void>& exit, std::string_view logOutput, const std::string& logPath) {
  std::string cause = logDiagnosis(logOutput);
  // A clean exit carries no error, so exit.error() may be read only past this branch.
  if (exit.ok()) {
    return base::Error("推理引擎启动后立即退出" + (cause.empty() ? "" : "：" + cause) + seeLog(logPath));
  }
  ExitWords how = describeExit(exit.error());
  // A known cause leads and the exit follows briefly in brackets, as in "…（退出码 1）"; without a
  // cause the full exit sentence takes its place.
  return base::Error("推理引擎启动失败: " + (cause.empty() ? how.sentence : cause + inBrackets(how.brief)) +
                     seeLog(logPath));
}

base::Error loadTimedOut(std::chrono::milliseconds limit, bool ceilingReached, std::string_view logOutput,
                         const std::string& logPath) {
  std::string cause = logDiagnosis(logOutput);
  // The cast truncates: a limit of 1500 ms is reported as 1 second.
  std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  std::string what = ceilingReached ? "推理引擎加载了 " + seconds + " 秒仍未准备就绪"
                                    : "推理引擎在 " + seconds + " 秒内没有任何进展，仍未准备就绪";
  return base::Error("模型加载超时：" + what +
                     (cause.empty() ? "" : "，" + cause) + seeLog(logPath));
}

base::Error engineRefused(long status, std::string_view body, const std::string& logPath) {
  std::string message = engineMessage(body);
  std::string lower = base::lowerAscii(message);
  std::string text;
  // Tested before the status, so an overlong conversation gets its own advice whichever code the
  // engine chose.
  if (contains(lower, "context size") || contains(lower, "exceed_context") || contains(lower, "context length")) {
    text = "推理引擎返回错误：对话内容超出了模型的上下文长度，请在设置中调大上下文长度，或开始新会话";
  } else if (status == 503) {
    // Must come before the >= 500 branch, which would report a passing 503 as an internal fault.
    text = "推理引擎返回错误：推理引擎暂时无法处理请求，请稍后重试";
  } else if (status >= 500) {
    text = "推理引擎返回错误：推理引擎内部出错" + inBrackets(message) + seeLog(logPath);
  } else {
    text = "推理引擎返回错误：推理引擎未接受这次请求" + inBrackets(message) + seeLog(logPath);
  }
  return base::Error(std::move(text), base::ErrorKind::Http, static_cast<int>(status));
}

base::Error generationFailed(std::string_view message, const std::string& logPath) {
  return base::Error("推理引擎在生成回答时出错" + inBrackets(engineMessage(message)) + seeLog(logPath),
                     base::ErrorKind::Http);
}

base::Error answerCutOff(CutOff cause, const base::Error& exit, const std::string& logPath) {
  switch (cause) {
    case CutOff::Reloaded:
      return base::Error(std::string(kAnswerCutByReload));
    case CutOff::Crashed:
      return base::Error("回答已中断：" + exitDescription(exit) + seeLog(logPath));
    case CutOff::ConnectionLost:
      // Leaves the switch for the return below, which also covers a value outside the enum. `exit`
      // is read for a crash alone.
      break;
  }
  return base::Error("回答已中断：与推理引擎的连接意外断开" + seeLog(logPath));
}

}  // namespace velmo::engine
