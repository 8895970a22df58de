// One run of the PDF helper program in a child process with resource limits.
// The child is started first and then handed a file, so a started child can
// wait as a spare until a PDF arrives (pdf_spare_helper.h). The path of the
// PDF goes to the helper's standard input; its answer comes back on its
// standard output (pdf_protocol.h). A HelperProcess belongs to one caller at
// a time; the destructor kills and reaps a child that was never run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "documents/pdf_text.h"

namespace velmo::documents {

struct HelperRun {
  std::string output;  // at most kPdfTextLimit bytes
  int status = 0;      // as from waitpid
  bool timedOut = false;
};

class HelperProcess {
 public:
  static base::Result<std::unique_ptr<HelperProcess>> start(const std::string& helper,
                                                            const PdfLimits& limits);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // False once the child has ended on its own (a spare that died waiting).
  bool waiting();

  // Sends `path`, collects the answer until the child closes its output or
  // `wallClock` passes (then it is killed), and reaps the child. Once only.
  base::Result<HelperRun> run(const std::string& path, std::chrono::milliseconds wallClock);

 private:
  HelperProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  pid_t pid_;
  int input_;   // the child's standard input
  int output_;  // the child's standard output
  bool reaped_ = false;
};

}  // namespace velmo::documents
