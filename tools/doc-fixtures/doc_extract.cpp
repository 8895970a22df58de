// velmo-doc-extract FILE [NAME]: prints the text the runtime would give the
// model for FILE uploaded as NAME (default: FILE's own name).
// velmo-doc-extract --time RUNS [--pause-ms MS] FILE [NAME]: extracts RUNS
// times in this one process, as the running runtime does for every answer,
// and prints the mean seconds per extraction (the benchmarks use it).
// PDFs need velmo-pdf-text, found through VELMO_PDF_HELPER or beside this
// program.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "documents/documents.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: velmo-doc-extract [--time RUNS [--pause-ms MS]] FILE [NAME]\n");
  return 2;
}

int printText(const std::string& path, const std::string& name) {
  velmo::base::Result<std::string> text = velmo::documents::extractDocument(path, name);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

// `pause` between runs (not timed) lets the work a run starts for later
// ones, such as the next PDF helper, finish as it does between two answers.
int printMeanTime(int runs, std::chrono::milliseconds pause, const std::string& path,
                  const std::string& name) {
  if (!velmo::documents::extractDocument(path, name)) return printText(path, name);  // shows the error
  std::chrono::duration<double> total{0};
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(pause);
    auto start = std::chrono::steady_clock::now();
    (void)velmo::documents::extractDocument(path, name);
    total += std::chrono::steady_clock::now() - start;
  }
  std::printf("%.6f\n", total.count() / runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  int runs = 0;
  std::chrono::milliseconds pause{0};
  if (argc > 2 && std::string(argv[1]) == "--time") {
    runs = std::atoi(argv[2]);
    if (runs <= 0) return usage();
    first = 3;
  }
  if (runs > 0 && argc > first + 1 && std::string(argv[first]) == "--pause-ms") {
    pause = std::chrono::milliseconds(std::atoi(argv[first + 1]));
    first += 2;
  }
  int left = argc - first;
  if (left < 1 || left > 2) return usage();
  std::string path = argv[first];
  std::string name = left == 2 ? argv[first + 1] : path;
  return runs > 0 ? printMeanTime(runs, pause, path, name) : printText(path, name);
}
