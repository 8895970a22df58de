// Which files a question may carry, in the one table that every side judging
// them reads: the runtime's attachment store (images by media type) and its
// document readers (documents by name), the desktop shell's file picker, and
// the web interface, which imports the table as web/src/lib/attachmentTypes.json
// (attachmentTypesJson, written there by the build target
// web-attachment-types; a base test fails while the file differs).
//
// A key is lower-case ASCII: a file extension without its dot ("pdf",
// "gitignore" for ".gitignore"), or the whole name of a text file known by
// name ("makefile"). Read-only data; any thread may ask.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::base {

// The most one attached file may hold: the runtime stores no larger upload,
// and the picker reads no larger file.
inline constexpr int64_t kAttachmentSizeLimit = int64_t{20} * 1024 * 1024;

enum class AttachmentKind { Image, Text, Pdf, Docx, Pptx, Xlsx };

struct AttachmentType {
  std::string_view key;
  AttachmentKind kind;
  // The media type the shell's picker reports for such a file; for an image,
  // also the type an upload of it carries.
  std::string_view mediaType;
  bool byExtension = true;  // a name ending in "." + key
  bool byName = false;      // a name that is the key itself
};

// Documents first (text and source files, then PDF and Office), then the
// images; the order lists and file choosers show.
std::span<const AttachmentType> attachmentTypes();

// The row of `key` (lower-case), or nullptr.
const AttachmentType* findAttachmentType(std::string_view key);

// The row a file name is judged by, the same on every side: the row of its
// extension (after the last "." of its last path element; ".env" is one)
// when that row matches by extension, else the row of the whole last path
// element when that row matches by name; nullptr for any other name.
// "Makefile" and "app.Dockerfile" have a row, "x.makefile" and "pdf" none.
// Names are lower-cased as ASCII, except that KELVIN SIGN and LATIN CAPITAL
// LETTER I WITH DOT ABOVE, whose lower case is ASCII, become k and i.
const AttachmentType* attachmentTypeOfName(std::string_view name);

// The table and the size limit as the web interface's JSON file holds them:
// {"sizeLimit": …, "types": [{"key", "kind", "mediaType", "byExtension",
// "byName"}, …]} in the table's order, one row a line.
std::string attachmentTypesJson();

// ".png", ".jpg", ".webp", ".gif": the extension a stored image of this media
// type gets (the first image row of that type); nullopt for any other type.
std::optional<std::string> imageExtension(std::string_view mediaType);

}  // namespace velmo::base
