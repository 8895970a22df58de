#include "documents/office_xml.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "documents/settled_text.h"
#include "documents/xml_walk.h"

namespace velmo::documents {
namespace {

class ParagraphVisitor : public XmlVisitor {
 public:
  explicit ParagraphVisitor(std::initializer_list<std::string_view> textElements)
      : textElements_(textElements) {}

  void startElement(std::string_view name, const XML_Char**) override {
    if (isTextElement(name)) ++depth_;
  }
  void endElement(std::string_view name) override {
    if (isTextElement(name) && depth_ > 0) --depth_;
    if (name == "p") text_ += '\n';
  }
  void characterData(std::string_view data) override {
    if (depth_ >= 1) text_ += data;
  }

  // Paragraph text never fails, so once the text settles what a document
  // keeps, the rest of the member cannot change the result.
  bool finished() const override { return settled_.settled(text_); }

  std::string take() { return std::move(text_); }

 private:
  bool isTextElement(std::string_view name) const {
    for (std::string_view element : textElements_) {
      if (element == name) return true;
    }
    return false;
  }

  std::initializer_list<std::string_view> textElements_;
  int depth_ = 0;
  std::string text_;
  mutable SettledText settled_;  // only remembers how far it has scanned
};

class SharedStringsVisitor : public XmlVisitor {
 public:
  void startElement(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      current_.clear();
      insideItem_ = true;
    } else if (name == "t" && insideItem_) {
      insideText_ = true;
    }
  }
  void endElement(std::string_view name) override {
    if (name == "t") {
      insideText_ = false;
    } else if (name == "si") {
      strings_.push_back(std::move(current_));
      current_.clear();
      insideItem_ = false;
    }
  }
  void characterData(std::string_view data) override {
    if (insideText_) current_ += data;
  }

  std::vector<std::string> take() { return std::move(strings_); }

 private:
  bool insideItem_ = false;
  bool insideText_ = false;
  std::string current_;
  std::vector<std::string> strings_;
};

// A decimal integer with an optional sign, as stored cell values are read
// elsewhere ("+1" and "-0" are numbers too); only non-negative ones index.
std::optional<size_t> parseIndex(std::string_view text) {
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || number < 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(number);
}

class WorksheetVisitor : public XmlVisitor {
 public:
  explicit WorksheetVisitor(const std::vector<std::string>& sharedStrings)
      : sharedStrings_(sharedStrings) {}

  void startElement(std::string_view name, const XML_Char** attributes) override {
    if (name == "c") {
      type_.clear();
      value_.clear();
      for (const XML_Char** a = attributes; a[0]; a += 2) {
        if (localName(a[0]) == "t") type_ = a[1];
      }
      inCell_ = true;
    } else if ((name == "v" || name == "t") && inCell_) {
      inValue_ = true;
    }
  }

  void endElement(std::string_view name) override {
    if (name == "v" || name == "t") {
      inValue_ = false;
    } else if (name == "c") {
      appendCell();
      inCell_ = false;
    } else if (name == "row") {
      append("\n");
    }
  }

  void characterData(std::string_view data) override {
    if (inValue_) value_ += data;
  }

  std::string take() { return std::move(text_); }

 private:
  void appendCell() {
    std::string_view value = value_;
    if (type_ == "s") {
      std::optional<size_t> index = parseIndex(value_);
      if (index && *index < sharedStrings_.size()) value = sharedStrings_[*index];
    }
    if (!text_.empty() && text_.back() != '\n') append("\t");
    append(value);
  }

  // Cells past the point where the sheet's text settles what a document
  // keeps change nothing (the sheet's own text leads its block); they are
  // still parsed, so damage is still reported.
  void append(std::string_view piece) {
    if (text_.size() >= kWorksheetTextLimit || settled_.settled(text_)) return;
    text_.append(piece.substr(0, kWorksheetTextLimit - text_.size()));
  }

  const std::vector<std::string>& sharedStrings_;
  std::string type_;
  std::string value_;
  bool inCell_ = false;
  bool inValue_ = false;
  std::string text_;
  SettledText settled_;
};

}  // namespace

std::string extractXmlParagraphs(ZipArchive& archive, const ZipMember& member,
                                 std::initializer_list<std::string_view> textElements) {
  ParagraphVisitor visitor(textElements);
  (void)walkXmlMember(archive, member, visitor);  // damage keeps the text read before it
  return visitor.take();
}

std::vector<std::string> extractSharedStrings(ZipArchive& archive, const ZipMember& member) {
  SharedStringsVisitor visitor;
  (void)walkXmlMember(archive, member, visitor);  // damage keeps the strings read before it
  return visitor.take();
}

base::Result<std::string> extractWorksheet(ZipArchive& archive, const ZipMember& member,
                                           const std::vector<std::string>& sharedStrings) {
  WorksheetVisitor visitor(sharedStrings);
  if (base::Result<void> walked = walkXmlMember(archive, member, visitor); !walked) {
    return walked.error();
  }
  return visitor.take();
}

}  // namespace velmo::documents
