#include "base/attachment_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmo::base {
namespace {

TEST(AttachmentTypes, KeysAreUniqueLowerCaseAndEachFindsItsRow) {
  std::set<std::string_view> seen;
  for (const AttachmentType& type : attachmentTypes()) {
    EXPECT_TRUE(seen.insert(type.key).second) << "twice: " << type.key;
    for (char c : type.key) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << type.key;
    EXPECT_TRUE(type.byExtension || type.byName) << type.key;
    EXPECT_EQ(findAttachmentType(type.key), &type) << type.key;
  }
  for (const char* unknown : {"", "doc", "PNG", ".png", "bmp", "tar.gz"}) {
    EXPECT_EQ(findAttachmentType(unknown), nullptr) << unknown;
  }
}

TEST(AttachmentTypes, DocumentsComeBeforeImagesAndNamedTextFilesMatchAsTheyShould) {
  bool sawImage = false;
  for (const AttachmentType& type : attachmentTypes()) {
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
    ASSERT_NE(type, nullptr) << c.key;
    EXPECT_EQ(type->kind, c.kind) << c.key;
    EXPECT_EQ(type->byExtension, c.byExtension) << c.key;
    EXPECT_EQ(type->byName, c.byName) << c.key;
  }
}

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

}  // namespace
}  // namespace velmo::base
