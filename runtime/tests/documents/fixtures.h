// Small document builders for the extraction tests: ZIP archives from XML
// strings (DOCX, PPTX, XLSX) and hand-written PDFs with Latin or Chinese
// text, so every fixture shows exactly the case it tests.
#pragma once

#include <zip.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmo::testing {

using ZipMembers = std::vector<std::pair<std::string, std::string>>;

inline void writeBytes(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write " + path);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Writes a deflated ZIP archive with the members in the given order.
inline void writeZip(const std::string& path, const ZipMembers& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : members) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      throw std::runtime_error("zip_file_add failed for " + name);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string wordDocument(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

inline std::string slide(const std::string& paragraphs) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
         R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">)"
         R"(<p:cSld><p:spTree><p:sp><p:txBody>)" +
         paragraphs + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

inline std::string sharedStrings(const std::vector<std::string>& items) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  for (const std::string& item : items) xml += "<si><t>" + item + "</t></si>";
  return xml + "</sst>";
}

inline std::string worksheet(const std::string& rows) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

// One PDF page's content stream; the fonts /F1 (Latin) and /F2 (Chinese)
// are available to every page.
struct PdfPage {
  std::string content;
};

// A content stream that shows `text` (ASCII) in Helvetica.
inline PdfPage latinPage(const std::string& text) {
  return {"BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET"};
}

// A content stream that shows `text` in a non-embedded Adobe-GB1 font with
// the UniGB-UCS2-H encoding, so reading it needs the CJK maps of poppler-data.
inline PdfPage chinesePage(const std::u16string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string codes;
  for (char16_t c : text) {
    for (int shift = 12; shift >= 0; shift -= 4) codes += hex[(c >> shift) & 0xF];
  }
  return {"BT /F2 14 Tf 72 700 Td <" + codes + "> Tj ET"};
}

// A page with a drawn image and no text, as a scanner produces.
inline PdfPage imagePage() {
  return {"q 200 0 0 200 72 500 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \x10\x80\x80\x10 EI Q"};
}

inline std::string pdfDocument(const std::vector<PdfPage>& pages) {
  std::vector<std::string> objects;  // objects[i] is object number i + 1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // the page tree, filled in below
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.push_back(
      "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H "
      "/DescendantFonts [5 0 R] >>");
  objects.push_back(
      "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> "
      "/FontDescriptor 6 0 R /DW 1000 >>");
  objects.push_back(
      "<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [0 -200 1000 900] "
      "/ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 >>");
  std::string kids;
  for (const PdfPage& page : pages) {
    size_t pageNumber = objects.size() + 1;
    kids += std::to_string(pageNumber) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(pageNumber + 1) +
                      " 0 R /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> >>");
    objects.push_back("<< /Length " + std::to_string(page.content.size()) + " >>\nstream\n" +
                      page.content + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";

  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace velmo::testing
