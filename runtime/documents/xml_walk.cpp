#include "documents/xml_walk.h"

#include <memory>
#include <string>

namespace velmo::documents {
namespace {

struct Walk {
  XmlVisitor& visitor;
  bool sawElement = false;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  Walk* walk = static_cast<Walk*>(data);
  walk->sawElement = true;
  walk->visitor.startElement(localName(name), attributes);
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  static_cast<Walk*>(data)->visitor.endElement(localName(name));
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
  static_cast<Walk*>(data)->visitor.characterData(std::string_view(text, static_cast<size_t>(length)));
}

base::Error syntaxError(XML_Parser parser, const ZipMember& member) {
  return base::Error(member.name + " 的 XML 无效: " + XML_ErrorString(XML_GetErrorCode(parser)) +
                     "（第 " + std::to_string(XML_GetCurrentLineNumber(parser)) + " 行）");
}

}  // namespace

std::string_view localName(std::string_view qualifiedName) {
  size_t colon = qualifiedName.rfind(':');
  return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

base::Result<void> walkXmlMember(ZipArchive& archive, const ZipMember& member, XmlVisitor& visitor) {
  // No namespace processing: a prefix that was never declared is not worth
  // losing a document over, and names are matched by their local part anyway.
  // The encoding comes from the member itself (UTF-8 unless it declares or
  // marks another); the visitor always sees UTF-8.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                     &XML_ParserFree);
  if (!parser) return base::Error("内存不足");
  Walk walk{visitor};
  XML_SetUserData(parser.get(), &walk);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);

  // A member cut off by a read limit simply ends early; expat then reports
  // the unclosed elements like any other truncated XML.
  bool syntaxFailed = false;
  base::Result<void> read = archive.readMember(
      member,
      [&](std::string_view chunk) {
        if (XML_Parse(parser.get(), chunk.data(), static_cast<int>(chunk.size()), XML_FALSE) ==
            XML_STATUS_ERROR) {
          syntaxFailed = true;
          return false;
        }
        return !visitor.finished();
      });
  if (syntaxFailed) return syntaxError(parser.get(), member);
  if (!read) return read;
  if (visitor.finished()) return {};
  // A member that ends before any element (empty, or a declaration and
  // comments alone) has simply run out of tokens; it holds no damage. Expat
  // names a member cut off inside an element the same way, hence the flag.
  if (XML_Parse(parser.get(), nullptr, 0, XML_TRUE) == XML_STATUS_ERROR &&
      (walk.sawElement || XML_GetErrorCode(parser.get()) != XML_ERROR_NO_ELEMENTS)) {
    return syntaxError(parser.get(), member);
  }
  return {};
}

}  // namespace velmo::documents
