/*
 * Checks how a stored chat turns into the message list for the engine: when content stays one
 * plain string, when it becomes a list of parts, and which message ends the build if a file cannot
 * be read. The fixture writes attachment bytes below a temporary home and returns a record holding
 * the path relative to it. build() then wraps the messages in a chat and passes it to
 * buildEngineMessages together with the same home, so an attachment has to be stored before
 * build() runs. Image parts are compared in the form they take in the finished request body.
 */
#include "answers/engine_messages.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "documents/documents.h"
#include "support/temp_dir.h"

namespace velmo::answers {
namespace {

using testing::TempDir;

class EngineMessagesTest : public ::testing::Test {
 protected:
  chats::Attachment stored(const std::string& name, const std::string& mediaType, const std::string& kind,
                    const std::string& bytes) {
    // The counter keeps files apart within one test even when two attachments share a name: the
    // first stored file gets "0-a.png", the next "1-n.txt".
    std::string path = "attachments/c/" + std::to_string(files_++) + "-" + name;
    EXPECT_TRUE(base::writeFileAtomic(base::joinPath(home_.path(), path), bytes).ok());
    // The record keeps the path relative to the home directory, while the write above used the
    // joined one; buildEngineMessages gets the home separately and has to join them again.
    return chats::Attachment{name, mediaType, static_cast<int64_t>(bytes.size()), kind, path};
  }
  chats::Message user(std::string content, std::vector<chats::Attachment> attachments = {}) {
    return chats::Message{"u", "user", std::move(content), "", "", std::move(attachments), "t", ""};
  }
  base::Result<EngineConversation> build(std::vector<chats::Message> messages) {
    chats::Chat chat{"c", "t", "m", "t", "t", std::move(messages)};
    return buildEngineMessages(home_.path(), chat);
  }

  TempDir home_;
  int files_ = 0;
};

// Builds the expected URL from the raw bytes: "AAA" as image/png gives
// "data:image/png;base64,QUFB".
std::string dataUrl(const std::string& type, const std::string& bytes) {
  std::string url = "data:" + type + ";base64,";
  base::appendBase64(url, bytes);
  return url;
}

// The URL an image part becomes in the engine request.
std::string sentUrl(const engine::ContentPart& part) {
  // The part goes through the real request builder, so the comparison covers the bytes read from
  // disk and their encoding, not just the fields of the part.
  base::Result<std::string> body =
      engine::completionRequestBody("m", {{"user", std::vector<engine::ContentPart>{part}}});
  // A builder error comes back in angle brackets; it can never equal a data URL, so the caller's
  // comparison fails and prints the reason.
  if (!body) return "<" + body.error().message() + ">";
  return base::parseJson(*body)->at("messages")[0]["content"][0]["image_url"]["url"];
}

TEST_F(EngineMessagesTest, TextMessagesStayPlainAndThinkingIsNeverSent) {
  // The fourth field is the stored reasoning. The expected content further down is the answer
  // alone, so any of it leaking into the message would fail the test.
  chats::Message answer{"a", "assistant", "答案", "内部推理", "m", {}, "t", ""};
  auto built = build({user("问题"), answer});
  ASSERT_TRUE(built.ok());
  EXPECT_FALSE(built->hasImage);
  ASSERT_EQ(built->messages.size(), 2u);
  EXPECT_EQ(built->messages[0].role, "user");
  EXPECT_EQ(std::get<std::string>(built->messages[0].content), "问题");
  EXPECT_EQ(built->messages[1].role, "assistant");
  EXPECT_EQ(std::get<std::string>(built->messages[1].content), "答案");
}

TEST_F(EngineMessagesTest, ImagesBecomePartsAfterTheTextInAttachmentOrder) {
  chats::Attachment first = stored("a.png", "image/png", "image", "AAA");
  // The document sits between the two images on purpose: its text has to move into the leading
  // text part, while the images keep their order among themselves.
  chats::Attachment doc = stored("n.txt", "text/plain", "document", "文档内容");
  chats::Attachment second = stored("b.jpg", "image/jpeg", "image", "BBBB");
  auto built = build({user("看图", {first, doc, second})});
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_TRUE(built->hasImage);
  const auto& parts = std::get<std::vector<engine::ContentPart>>(built->messages[0].content);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, "text");
  // The document prompt follows the user's words directly, in the same part. One text part and two
  // images make the three parts expected above.
  EXPECT_EQ(parts[0].text, "看图" + documents::documentPrompt("n.txt", "文档内容"));
  EXPECT_EQ(sentUrl(parts[1]), dataUrl("image/png", "AAA"));
  EXPECT_EQ(sentUrl(parts[2]), dataUrl("image/jpeg", "BBBB"));

  // Only images: no text part at all.
  built = build({user("", {stored("c.gif", "image/gif", "image", "G")})});
  const auto& only = std::get<std::vector<engine::ContentPart>>(built->messages[0].content);
  // With no words and no document, an empty text part would make this two.
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].type, "image_url");
}

TEST_F(EngineMessagesTest, DocumentsWithoutImagesStayOnePlainText) {
  chats::Attachment doc = stored("notes.md", "text/markdown", "document", "# 标题");
  auto built = build({user("总结", {doc})});
  ASSERT_TRUE(built.ok());
  EXPECT_FALSE(built->hasImage);
  EXPECT_EQ(std::get<std::string>(built->messages[0].content), "总结" + documents::documentPrompt("notes.md", "# 标题"));
}

TEST_F(EngineMessagesTest, OlderRecordsWithoutKindAreJudgedByMediaType) {
  // A recorded kind decides by itself, even against the media type: a PDF marked "image" is not a
  // document, and a PNG marked "document" is. The media type counts only when the kind is empty.
  EXPECT_TRUE(isDocumentAttachment({"a.pdf", "application/pdf", 1, "", "p"}));
  EXPECT_FALSE(isDocumentAttachment({"a.png", "image/png", 1, "", "p"}));
  EXPECT_FALSE(isDocumentAttachment({"a.pdf", "application/pdf", 1, "image", "p"}));
  EXPECT_TRUE(isDocumentAttachment({"a.png", "image/png", 1, "document", "p"}));

  chats::Attachment legacyImage = stored("a.png", "image/png", "", "PNG");
  auto built = build({user("x", {legacyImage})});
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE(built->hasImage);
}

TEST_F(EngineMessagesTest, UnreadableFilesEndTheConversationWithTheUsersMessage) {
  chats::Attachment image = stored("a.png", "image/png", "image", "PNG");
  // The file was written, but the record now points to a name that does not exist.
  image.path = "attachments/c/missing.png";
  auto built = build({user("x", {image})});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "读取会话图片失败");

  image.path = "../outside.png";
  EXPECT_EQ(build({user("x", {image})}).error().message(), "读取会话图片失败");

  // A document of nothing but spaces yields no text to send. The expected message is taken from
  // extractDocument itself, so the test requires that error to be passed on unchanged.
  chats::Attachment emptyDoc = stored("e.txt", "text/plain", "document", "   ");
  built = build({user("x", {emptyDoc})});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), documents::extractDocument(base::joinPath(home_.path(), emptyDoc.path), "e.txt").error().message());
}

}  // namespace
}  // namespace velmo::answers
