/*
 * A constant table maps lower-case keys to a file kind and a media type, and the public functions
 * all answer from it. A lookup by key uses a hash map that points into the table, and a lookup by
 * file name lower-cases the last path element, then asks for its extension and, failing that, for
 * the whole name. The JSON writer and the image lookup walk the rows in order, so moving a row
 * changes the JSON and can change which image extension is chosen.
 */
#include "base/attachment_types.h"

#include <array>
#include <unordered_map>

#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"

namespace velmo::base {

namespace {

using Kind = AttachmentKind;

constexpr std::string_view kPlain = "text/plain";

// Leaves byExtension and byName at their defaults, so such a row matches "notes.txt" but not a
// file called just "txt".
constexpr AttachmentType text(std::string_view key, std::string_view mediaType = kPlain) {
  return {key, Kind::Text, mediaType};
}

// The length is deduced from the rows, so a new one needs no count. Keys must be lower-case,
// because names are lower-cased before the comparison, and unique, because the lookup map keeps
// the first row of a repeated key.
constexpr std::array kTypes = {
    text("txt"), text("md"), text("markdown"), text("csv", "text/csv"), text("tsv"),
    text("json", "application/json"), text("jsonl", "application/json"), text("xml", "application/xml"),
    text("yaml"), text("yml"), text("toml"), text("ini"), text("conf"), text("log"), text("sql"),
    text("html", "text/html"), text("htm", "text/html"), text("css", "text/css"), text("scss"), text("less"),
    text("js"), text("jsx"), text("ts"), text("tsx"), text("vue"), text("svelte"), text("py"), text("go"),
    text("rs"), text("java"), text("kt"), text("kts"), text("c"), text("h"), text("cpp"), text("hpp"),
    text("cs"), text("php"), text("rb"), text("swift"), text("sh"), text("bash"), text("zsh"), text("fish"),
    text("ps1"), text("env"), text("gitignore"),
    AttachmentType{"dockerfile", Kind::Text, kPlain, true, true},
    AttachmentType{"makefile", Kind::Text, kPlain, false, true},
    AttachmentType{"pdf", Kind::Pdf, "application/pdf"},
    AttachmentType{"docx", Kind::Docx, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    AttachmentType{"pptx", Kind::Pptx,
                   "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    AttachmentType{"xlsx", Kind::Xlsx, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    AttachmentType{"png", Kind::Image, "image/png"},
    AttachmentType{"jpg", Kind::Image, "image/jpeg"},
    AttachmentType{"jpeg", Kind::Image, "image/jpeg"},
    AttachmentType{"webp", Kind::Image, "image/webp"},
    AttachmentType{"gif", Kind::Image, "image/gif"},
};

}  // namespace

std::span<const AttachmentType> attachmentTypes() { return kTypes; }

const AttachmentType* findAttachmentType(std::string_view key) {
  // Built once, on the first call; the language makes that initialization thread-safe. The views
  // and pointers in the map refer to kTypes, which has static storage, so they stay valid for the
  // life of the program.
  static const std::unordered_map<std::string_view, const AttachmentType*> byKey = [] {
    std::unordered_map<std::string_view, const AttachmentType*> map;
    for (const AttachmentType& type : kTypes) map.emplace(type.key, &type);
    return map;
  }();
  auto it = byKey.find(key);
  return it == byKey.end() ? nullptr : it->second;
}

namespace {

// The keys are ASCII, so besides ASCII letters only the two characters whose
// lower case is ASCII matter. Everything else is kept as it is and can match
// nothing.
std::string lowerName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t length = decodeRune(text, i, c);
    if (c == 0x212A) {  // KELVIN SIGN
      out += 'k';
    } else if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
    } else if (c < 0x80) {
      out += lowerAscii(static_cast<char>(c));
    } else {
      // Copies the original bytes instead of encoding c again, so this part of the name stays byte
      // for byte as it was given.
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace

const AttachmentType* attachmentTypeOfName(std::string_view name) {
  // A name that ends in a slash becomes empty here and then matches no row.
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string lower = lowerName(name);
  // "src/Notes.PDF" is "notes.pdf" by now and asks for "pdf". A name ending in a dot asks for the
  // empty key, which no row has.
  if (size_t dot = lower.rfind('.'); dot != std::string::npos) {
    const AttachmentType* type = findAttachmentType(std::string_view(lower).substr(dot + 1));
    // A row found but not matched by extension falls through to the whole name: "x.makefile" finds
    // the makefile row here, then fails below because "x.makefile" is no key.
    if (type && type->byExtension) return type;
  }
  // The flag keeps a file called "pdf" from passing as a document: its row exists, but byName is
  // false.
  const AttachmentType* named = findAttachmentType(lower);
  return named && named->byName ? named : nullptr;
}

namespace {

// These words become the "kind" values of the JSON, so its readers depend on their spelling. There
// is no default case, which lets the compiler warn when a new kind has no word.
std::string_view kindName(AttachmentKind kind) {
  switch (kind) {
    case Kind::Image: return "image";
    case Kind::Text: return "text";
    case Kind::Pdf: return "pdf";
    case Kind::Docx: return "docx";
    case Kind::Pptx: return "pptx";
    case Kind::Xlsx: return "xlsx";
  }
  return "";
}

}  // namespace

std::string attachmentTypesJson() {
  // Hides the row builder of the same name; this one turns a value into a JSON string, while flag
  // below yields a bare true or false.
  auto text = [](std::string_view value) { return encodeJson(Json(std::string(value))); };
  auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string out = "{\n  \"generatedFrom\": \"runtime/base/attachment_types.cpp\",\n  \"sizeLimit\": " +
                    std::to_string(kAttachmentSizeLimit) + ",\n  \"types\": [\n";
  for (size_t i = 0; i < kTypes.size(); ++i) {
    const AttachmentType& type = kTypes[i];
    // The last row ends without a comma, since JSON allows none before the closing bracket.
    out += "    {\"key\": " + text(type.key) + ", \"kind\": " + text(kindName(type.kind)) +
           ", \"mediaType\": " + text(type.mediaType) + ", \"byExtension\": " + flag(type.byExtension) +
           ", \"byName\": " + flag(type.byName) + "}" + (i + 1 < kTypes.size() ? ",\n" : "\n");
  }
  out += "  ]\n}\n";
  return out;
}

std::optional<std::string> imageExtension(std::string_view mediaType) {
  for (const AttachmentType& type : kTypes) {
    // The first matching row wins: "image/jpeg" gives ".jpg" because that row stands before
    // "jpeg". The comparison is exact, so "image/PNG" gives nullopt.
    if (type.kind == Kind::Image && type.mediaType == mediaType) return "." + std::string(type.key);
  }
  return std::nullopt;
}

}  // namespace velmo::base
