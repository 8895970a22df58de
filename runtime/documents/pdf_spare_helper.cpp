/*
 * Keeps at most one started helper waiting, hands it to the next caller and starts its successor
 * after the run.
 */
#include "documents/pdf_spare_helper.h"

namespace velmo::documents {

base::Result<std::unique_ptr<HelperProcess>> PdfSpareHelper::take(const std::string& helper,
                                                                   const PdfLimits& limits) {
  std::unique_ptr<HelperProcess> taken;
  {
    std::lock_guard lock(mu_);
    if (spare_ && spareHelper_ == helper) taken = std::move(spare_);
    spare_.reset();
  }
  // A spare that died while waiting is passed over for a fresh one.
  if (taken && taken->waiting()) return taken;
  return HelperProcess::start(helper, limits);
}

void PdfSpareHelper::refill(const std::string& helper, const PdfLimits& limits) {
  {
    std::lock_guard lock(mu_);
    if (spare_) return;
  }
  base::Result<std::unique_ptr<HelperProcess>> next = HelperProcess::start(helper, limits);
  if (!next) return;
  // Another caller may have stored a spare meanwhile; ours is then destroyed after the lock is
  // released, since next was declared first.
  std::lock_guard lock(mu_);
  if (!spare_) {
    spare_ = std::move(*next);
    spareHelper_ = helper;
  }
}

PdfSpareHelper& pdfSpareHelper() {
  static PdfSpareHelper* spare = new PdfSpareHelper();  // never destroyed: see the header
  return *spare;
}

}  // namespace velmo::documents
