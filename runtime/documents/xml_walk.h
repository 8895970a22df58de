// Streams a ZIP member through expat and reports elements and character data
// to a visitor. Names reach the visitor without their namespace prefix.
// Internal to the Office readers.
#pragma once

#include <expat.h>

#include <string_view>

#include "base/error.h"
#include "documents/office_zip.h"

namespace velmo::documents {

class XmlVisitor {
 public:
  virtual ~XmlVisitor() = default;
  // `attributes` is expat's null-terminated list of name, value pairs.
  virtual void startElement(std::string_view localName, const XML_Char** attributes) = 0;
  virtual void endElement(std::string_view localName) = 0;
  virtual void characterData(std::string_view text) = 0;
  // True once the visitor needs nothing more; the walk then ends early, as
  // if the member had ended there, and without an error.
  virtual bool finished() const { return false; }
};

// The part after the last ":" ("w:t" -> "t").
std::string_view localName(std::string_view qualifiedName);

// Walks the whole member. Errors: the member cannot be opened or read, the
// XML is malformed or ends early (also when cut off by a read limit). A
// member without any element is no error: it just yields no tokens.
base::Result<void> walkXmlMember(ZipArchive& archive, const ZipMember& member, XmlVisitor& visitor);

}  // namespace velmo::documents
