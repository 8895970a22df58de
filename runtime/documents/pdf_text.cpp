/*
 * Extracts a PDF's text by running the helper program on it and turning the way the helper ended
 * into text or an error. Both extractPdf forms first make the path absolute, then get a process,
 * run it once and let answerOf judge the result. The form with defaults takes its process from the
 * shared spare and refills that afterwards; the other starts its own.
 */
#include "documents/pdf_text.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/utf8.h"
#include "documents/pdf_helper_process.h"
#include "documents/pdf_protocol.h"
#include "documents/pdf_spare_helper.h"

namespace velmo::documents {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

base::Error crashError(const HelperRun& run, const PdfLimits& limits) {
  std::string reason;
  // Tested first because a child killed at the deadline also shows up as ended by a signal and
  // would be reported as a crash.
  if (run.timedOut) {
    // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2.
    reason = "解析超时（超过 " + std::to_string((limits.wallClock.count() + 999) / 1000) + " 秒）";
  } else if (WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGXCPU) {
    reason = "超出 CPU 时间限制";
  } else if (WIFSIGNALED(run.status)) {
    reason = "解析进程崩溃（信号 " + std::to_string(WTERMSIG(run.status)) + "）";
  } else if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == kPdfReaderAborted) {
    // The cut at 512 bytes can split a multi-byte character, so the conversion comes after it.
    reason = base::toValidUtf8(run.output.substr(0, 512));
  } else {
    reason = "解析进程异常退出（状态 " + std::to_string(WEXITSTATUS(run.status)) + "）";
  }
  return base::Error("PDF 内容无效: " + reason);
}

base::Result<std::string> answerOf(const HelperRun& run, const PdfLimits& limits) {
  // A timed-out run never counts as an answer, even with exit status 0, because its output may be
  // incomplete.
  bool exited = !run.timedOut && WIFEXITED(run.status);
  if (exited && WEXITSTATUS(run.status) == kPdfTextOk) return base::toValidUtf8(run.output);
  if (exited && WEXITSTATUS(run.status) == kPdfReaderFailed) {
    return base::Error(base::toValidUtf8(run.output.substr(0, 512)));
  }
  return crashError(run, limits);
}

// The helper opens the file itself (it may be a spare started before the
// file existed); checking here first gives the usual file error and an
// absolute path, whatever the helper's working directory.
base::Result<std::string> readablePath(const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) return base::fileError("打开", path, errno);
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return base::fileError("打开", path, error.value());
  return absolute.string();
}

base::Result<std::string> runHelper(std::unique_ptr<HelperProcess> process, const std::string& path,
                                    const PdfLimits& limits) {
  base::Result<HelperRun> run = process->run(path, limits.wallClock);
  if (!run) return run.error();
  return answerOf(*run, limits);
}

}  // namespace

PdfLimits defaultPdfLimits() {
  PdfLimits limits;
  // Sanitizers reserve far more address space than 2 GiB for their shadow memory, so a helper
  // built with them could not start under this limit.
  if (!kSanitized) limits.addressSpaceBytes = uint64_t{2} << 30;
  return limits;
}

std::string pdfHelperPath() {
  if (const char* configured = std::getenv("VELMO_PDF_HELPER"); configured && *configured) {
    return configured;
  }
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the length n marks the end of the path below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kPdfHelperName;
  return base::joinPath(base::dirName(std::string_view(self, static_cast<size_t>(n))), kPdfHelperName);
}

base::Result<std::string> extractPdf(const std::string& path) {
  base::Result<std::string> absolute = readablePath(path);
  if (!absolute) return absolute.error();
  PdfLimits limits = defaultPdfLimits();
  std::string helper = pdfHelperPath();
  base::Result<std::unique_ptr<HelperProcess>> process = pdfSpareHelper().take(helper, limits);
  if (!process) return process.error();
  base::Result<std::string> text = runHelper(std::move(*process), *absolute, limits);
  // Runs after failures too, since a helper serves one run only and the next caller needs a new
  // one.
  pdfSpareHelper().refill(helper, limits);
  return text;
}

base::Result<std::string> extractPdf(const std::string& path, const std::string& helper,
                                     const PdfLimits& limits) {
  base::Result<std::string> absolute = readablePath(path);
  if (!absolute) return absolute.error();
  // Bypasses the spare: limits are fixed when a child starts, and take() compares only the helper
  // path, so a spare could carry other limits than these.
  base::Result<std::unique_ptr<HelperProcess>> process = HelperProcess::start(helper, limits);
  if (!process) return process.error();
  return runHelper(std::move(*process), *absolute, limits);
}

}  // namespace velmo::documents
