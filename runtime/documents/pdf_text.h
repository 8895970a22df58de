// PDF text through the helper program velmo-pdf-text, run as a child process
// under CPU, memory and wall-clock limits. A crash, a signal or an exceeded
// limit of the helper becomes "PDF 内容无效: ..." and never reaches the
// runtime. The helper is found through VELMO_PDF_HELPER or beside the
// running executable. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmo::documents {

struct PdfLimits {
  int cpuSeconds = 30;
  uint64_t addressSpaceBytes = 0;  // 0: no limit
  std::chrono::milliseconds wallClock{60000};
};

// 30 s of CPU, 2 GiB of address space (none under sanitizers, whose shadow
// memory alone exceeds it) and 60 s in all: a helper blocked in a sleep uses
// no CPU, so only the wall clock ends it.
PdfLimits defaultPdfLimits();

// VELMO_PDF_HELPER when set, else velmo-pdf-text in the directory of the
// running executable.
std::string pdfHelperPath();

// Text of the pages in order, invalid UTF-8 replaced: at most 131072 bytes,
// and no more whole pages than it takes to settle the 64 KiB a document keeps
// of its trimmed text.
base::Result<std::string> extractPdf(const std::string& path);
base::Result<std::string> extractPdf(const std::string& path, const std::string& helper,
                                     const PdfLimits& limits);

}  // namespace velmo::documents
