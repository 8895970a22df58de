// velmo-doc-extract FILE [NAME]: prints the text the runtime would give the
// model for FILE uploaded as NAME (default: FILE's own name). PDFs need
// velmo-pdf-text, found through VELMO_PDF_HELPER or beside this program.
#include <cstdio>
#include <string>

#include "server/documents/documents.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: velmo-doc-extract FILE [NAME]\n");
    return 2;
  }
  std::string path = argv[1];
  std::string name = argc == 3 ? argv[2] : path;
  velmo::base::Result<std::string> text = velmo::server::extractDocument(path, name);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
