// What velmo-pdf-text and the runtime agree on. The helper reads the path of
// a PDF on standard input (all of it, up to end of input; it may be started
// long before the path is written) and answers on standard output; its exit
// status says what the output holds:
//   kPdfTextOk           the text of the pages in order: whole pages until
//                        the text settles what a document keeps
//                        (settled_text.h), cut at kPdfTextLimit bytes
//   kPdfReaderFailed     a message: the reader could not open the document
//   kPdfReaderAborted    a message: the reader threw while reading
// Any other ending (a signal, a resource limit, another status) means the
// reader crashed.
#pragma once

#include <cstddef>

namespace velmo::documents {

inline constexpr size_t kPdfTextLimit = 131072;

inline constexpr int kPdfTextOk = 0;
inline constexpr int kPdfReaderFailed = 2;
inline constexpr int kPdfReaderAborted = 3;

inline constexpr const char* kPdfHelperName = "velmo-pdf-text";

}  // namespace velmo::documents
