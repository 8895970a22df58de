/*
 * Holds the attachment table to its rules: the shape and order of its rows, the media types, the
 * lookup by key or by file name, and the JSON copy used by the web interface. Most cases walk
 * attachmentTypes() or look rows up through findAttachmentType, which takes an exact key, while
 * attachmentTypeOfName first derives a key from a path. The last case reads a file from the source
 * tree, so it needs that tree present when it runs.
 */
#include "base/attachment_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/files.h"
#include "base/json.h"

namespace velmo::base {
namespace {

TEST(AttachmentTypes, KeysAreUniqueLowerCaseAndEachFindsItsRow) {
  // The set holds views into the table's own keys, not copies. insert().second is false when the
  // key was already there, which is how a duplicate shows.
  std::set<std::string_view> seen;
  for (const AttachmentType& type : attachmentTypes()) {
    EXPECT_TRUE(seen.insert(type.key).second) << "twice: " << type.key;
    for (char c : type.key) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << type.key;
    EXPECT_TRUE(type.byExtension || type.byName) << type.key;
    // Compares addresses, not contents: the lookup must hand out the table's own row. A second row
    // with the same key would fail here too, since one key can lead to only one of them.
    EXPECT_EQ(findAttachmentType(type.key), &type) << type.key;
  }
  // An exact key is needed: "PNG" is not folded, the dot of ".png" is not dropped, and "tar.gz" is
  // not cut down to its last part.
  for (const char* unknown : {"", "doc", "PNG", ".png", "bmp", "tar.gz"}) {
    EXPECT_EQ(findAttachmentType(unknown), nullptr) << unknown;
  }
}

TEST(AttachmentTypes, DocumentsComeBeforeImagesAndNamedTextFilesMatchAsTheyShould) {
  bool sawImage = false;
  for (const AttachmentType& type : attachmentTypes()) {
    // Set at the first image and never reset, so a document row placed anywhere after it fails the
    // next check.
    if (type.kind == AttachmentKind::Image) sawImage = true;
    EXPECT_FALSE(sawImage && type.kind != AttachmentKind::Image) << type.key << " after an image";
  }
  struct Case {
    const char* key;
    AttachmentKind kind;
    bool byExtension;
    bool byName;
  } cases[] = {
      {"md", AttachmentKind::Text, true, false},
      {"dockerfile", AttachmentKind::Text, true, true},  // "Dockerfile" and "app.dockerfile"
      {"makefile", AttachmentKind::Text, false, true},   // "Makefile" only
      {"pdf", AttachmentKind::Pdf, true, false},
      {"pptx", AttachmentKind::Pptx, true, false},
      {"jpeg", AttachmentKind::Image, true, false},
  };
  for (const Case& c : cases) {
    const AttachmentType* type = findAttachmentType(c.key);
    // Ends the test on a missing row, because the checks below dereference the pointer.
    ASSERT_NE(type, nullptr) << c.key;
    EXPECT_EQ(type->kind, c.kind) << c.key;
    EXPECT_EQ(type->byExtension, c.byExtension) << c.key;
    EXPECT_EQ(type->byName, c.byName) << c.key;
  }
}

// What the shell's picker reports: the images' and the structured documents'
// own types, text/plain for every other text file.
TEST(AttachmentTypes, MediaTypesThePickerReports) {
  struct Case {
    const char* key;
    const char* mediaType;
  } cases[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"json", "application/json"},
      {"jsonl", "application/json"},
      {"xml", "application/xml"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"md", "text/plain"},
      {"makefile", "text/plain"},
      {"py", "text/plain"},
      {"tsv", "text/plain"},
  };
  for (const Case& c : cases) {
    const AttachmentType* type = findAttachmentType(c.key);
    ASSERT_NE(type, nullptr) << c.key;
    EXPECT_EQ(type->mediaType, c.mediaType) << c.key;
  }
  size_t documents = 0, images = 0;
  // The conditional yields one of the two counters itself, not a copy, so the increment lands in
  // it. Adding or removing a row means changing the totals below as well.
  for (const AttachmentType& type : attachmentTypes()) ++(type.kind == AttachmentKind::Image ? images : documents);
  EXPECT_EQ(documents, 53u);
  EXPECT_EQ(images, 5u);
}

// The directory goes first, so "dir.txt/notes" is judged as "notes". Then the text after the last
// dot is tried: "build/app.Dockerfile" gives "dockerfile", whose row allows extensions, and
// "archive.tar.GZ" gives only "gz", which has no row. "x.makefile" finds nothing because that row
// matches whole names only, and "pdf" finds nothing because its row matches extensions only.
// Folding reaches past ASCII: "notes.TİXT" becomes "tixt", which is no key, rather than "txt".
TEST(AttachmentTypes, NamesAreJudgedByTheirExtensionThenByTheirWholeName) {
  struct Case {
    const char* name;
    const char* key;  // nullptr: no row
  } cases[] = {
      {"README.MD", "md"},
      {"报告.PDF", "pdf"},
      {"photo.JPEG", "jpeg"},
      {".env", "env"},
      {"..env", "env"},
      {"project/.gitignore", "gitignore"},
      {"Makefile", "makefile"},
      {"src/DOCKERFILE", "dockerfile"},
      {"build/app.Dockerfile", "dockerfile"},
      {"archive.tar.GZ", nullptr},
      {"README", nullptr},
      {"notes.", nullptr},
      {"makefile.", nullptr},
      {"", nullptr},
      {"dir.txt/notes", nullptr},
      {"v1.2/Makefile.bak", nullptr},
      // Keys that are extensions only, or whole names only.
      {"x.makefile", nullptr},
      {"pdf", nullptr},
      {"png", nullptr},
      // Lower case beyond ASCII: KELVIN SIGN and dotted capital I fold to k, i.
      {"Main.\u212AT", "kt"},
      {"MAKEF\u0130LE", "makefile"},
      {"notes.T\u0130XT", nullptr},
      {"\xff.txt", "txt"},
  };
  for (const Case& c : cases) {
    const AttachmentType* type = attachmentTypeOfName(c.name);
    if (!c.key) {
      // The message reads type->key only when the check fails, that is when type is not null.
      EXPECT_EQ(type, nullptr) << c.name << " has row " << type->key;
    } else {
      ASSERT_NE(type, nullptr) << c.name;
      EXPECT_EQ(type->key, c.key) << c.name;
    }
  }
}

// The media type must match exactly, so "IMAGE/PNG" gives no extension. "image/jpeg" belongs to
// both the jpg and the jpeg row, yet stored files get ".jpg" alone.
TEST(AttachmentTypes, StoredImagesTakeTheExtensionOfTheirMediaType) {
  struct Case {
    const char* mediaType;
    std::optional<std::string> extension;
  } cases[] = {
      {"image/png", ".png"}, {"image/jpeg", ".jpg"}, {"image/webp", ".webp"}, {"image/gif", ".gif"},
      {"image/bmp", std::nullopt}, {"IMAGE/PNG", std::nullopt}, {"text/plain", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(imageExtension(c.mediaType), c.extension) << c.mediaType;
}

// The web interface imports the table from this file; one that differs means
// the interface would offer or refuse other files than the runtime does.
TEST(AttachmentTypes, TheWebInterfaceCopyIsTheTable) {
  const std::string path = std::string(VELMO_SOURCE_DIR) + "/web/src/lib/attachmentTypes.json";
  auto committed = readFile(path);
  ASSERT_TRUE(committed.ok()) << committed.error().message();
  // Compared as text, byte for byte, so a change in spacing or row order counts as a difference
  // even where the JSON means the same.
  EXPECT_EQ(*committed, attachmentTypesJson())
      << path << " differs from runtime/base/attachment_types.cpp; write it anew with "
      << "`scripts/build asan web-attachment-types` (any build flavour)";

  // What the file says, read back as JSON: every row, in order.
  auto parsed = parseJson(attachmentTypesJson());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["sizeLimit"], kAttachmentSizeLimit);
  const Json& rows = (*parsed)["types"];
  // Must end the test on a mismatch: the loop below uses one index for both lists and would run
  // past the end of a shorter table.
  ASSERT_EQ(rows.size(), attachmentTypes().size());
  // The switch has no default, so a compiler that checks switches over enums can point out a kind
  // added without a name here.
  auto kindName = [](AttachmentKind kind) {
    switch (kind) {
      case AttachmentKind::Image: return "image";
      case AttachmentKind::Text: return "text";
      case AttachmentKind::Pdf: return "pdf";
      case AttachmentKind::Docx: return "docx";
      case AttachmentKind::Pptx: return "pptx";
      case AttachmentKind::Xlsx: return "xlsx";
    }
    return "";
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const AttachmentType& type = attachmentTypes()[i];
    EXPECT_EQ(rows[i]["key"], std::string(type.key));
    EXPECT_EQ(rows[i]["mediaType"], std::string(type.mediaType)) << type.key;
    EXPECT_EQ(rows[i]["kind"], kindName(type.kind)) << type.key;
    EXPECT_EQ(rows[i]["byExtension"], type.byExtension) << type.key;
    EXPECT_EQ(rows[i]["byName"], type.byName) << type.key;
  }
}

}  // namespace
}  // namespace velmo::base
