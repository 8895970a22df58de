// The PDF helper started ahead of need. Starting velmo-pdf-text (loading the
// PDF library and its tables) costs more than reading the first pages of
// most PDFs, and every answer extracts its documents anew; so after each run
// one helper is started for the next PDF and waits, idle, on its standard
// input.
//
// Threads: any request thread that reads a PDF (an upload's check, an answer
// building its engine messages) calls take() before its run and refill()
// after it; several may at once, and each gets a helper of its own: the
// spare, or a fresh one when there is none.
//
// Lock: mu_ guards spare_ and spareHelper_. It is never held while a helper
// starts (a fork and exec), so a caller waits for it only as long as a
// pointer swap takes; two callers may start a spare each, the second then
// drops its own.
//
// End: no Context; a run ends within the wall-clock limit it is given. A
// spare replaced, or taken for another helper path, is killed and reaped by
// its HelperProcess. The one PdfSpareHelper of the runtime (pdfSpareHelper())
// is never destroyed: its last spare ends when the runtime does, because the
// runtime's end of the spare's input then closes.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "documents/pdf_helper_process.h"
#include "documents/pdf_text.h"

namespace velmo::documents {

class PdfSpareHelper {
 public:
  // The waiting spare if there is one for `helper` and it still waits, else a
  // fresh helper.
  base::Result<std::unique_ptr<HelperProcess>> take(const std::string& helper, const PdfLimits& limits);
  // Starts the spare for the next caller unless one waits already. Called
  // after a run, so that the new helper's start-up does not compete with the
  // run for the processor.
  void refill(const std::string& helper, const PdfLimits& limits);

 private:
  std::mutex mu_;
  std::unique_ptr<HelperProcess> spare_;  // guarded by mu_
  std::string spareHelper_;               // guarded by mu_; the program spare_ runs
};

// The runtime's spare, for the default helper configuration.
PdfSpareHelper& pdfSpareHelper();

}  // namespace velmo::documents
