/*
 * Pins down the JSON that completionRequestBody builds from a model name and a list of messages.
 * Whole strings or fragments are compared, so key order and escaping count as well as the values.
 * A message holds either a string or a list of parts, and an image part carries a ready data URL
 * or names a file that is read while the body is built, which is why the call can fail.
 */
#include "engine/chat_request.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace velmo::engine {
namespace {

// Plain JSON: the engine is no browser, so <, > and & go as they are.
TEST(CompletionRequestBody, KeysInSortedOrderWithSampling) {
  std::vector<Message> messages = {{"user", std::string("你好 <b> & \"引号\"\n")}, {"assistant", std::string("嗨")}};
  // In the raw strings \n and \" are two characters each, the JSON escapes, whereas the message
  // above holds a real line break and real quotes.
  EXPECT_EQ(completionRequestBody("qwen3-4b-q4", messages).value(),
            R"({"max_tokens":2048,"messages":[{"content":"你好 <b> & \"引号\"\n","role":"user"},)"
            R"({"content":"嗨","role":"assistant"}],"model":"qwen3-4b-q4","return_progress":true,"stream":true,)"
            R"("temperature":0.6,"top_p":0.95})");
}

TEST(CompletionRequestBody, Qwen35ModelsAskForNoThinkingInAnyCase) {
  for (const char* model : {"qwen3.5-4b-q4", "QWEN3.5-4B-Q4"}) {
    std::string body = completionRequestBody(model, {}).value();
    // rfind with position 0 can match only at the start, so this is a prefix test. The extra key
    // sorts before max_tokens and therefore opens the body.
    EXPECT_EQ(body.rfind(R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":2048,)", 0), 0u)
        << body;
  }
  // Neighbouring version numbers must not match: both qwen3-4b and qwen3.6 go without the key.
  for (const char* model : {"qwen3-4b-q4", "qwen3.6-7b", "gemma"}) {
    EXPECT_EQ(completionRequestBody(model, {})->find("chat_template_kwargs"), std::string::npos) << model;
  }
}

TEST(CompletionRequestBody, PartsOmitEmptyFields) {
  std::vector<Message> messages = {
      {"user", std::vector<ContentPart>{ContentPart::textPart("看图"),
                                        ContentPart::imagePart("data:image/png;base64,iVBO")}}};
  std::string body = completionRequestBody("gemma", messages).value();
  EXPECT_NE(body.find(R"("content":[{"text":"看图","type":"text"},)"
                      R"({"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"}])"),
            std::string::npos)
      << body;
}

// Image files are encoded into the request as it is written, across the
// reader's pieces and for every length remainder; a missing one fails it.
TEST(CompletionRequestBody, ImageFilesAreEncodedInline) {
  velmo::testing::TempDir dir;
  // Sizes 1, 2 and 3 end in two, one and no padding characters. The large ones are 3 MiB plus one
  // byte, which needs padding again, and 6 MiB, which needs none.
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{(3 << 20) + 1}, size_t{(3 << 20) * 2}}) {
    std::string bytes(size, '\0');
    // i * 131 alone would repeat every 256 bytes, and both halves of the 6 MiB file would be
    // equal. The i / 9 term makes them differ, so a repeated or swapped half changes the encoding.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 9);
    std::string path = dir.file("image-" + std::to_string(size));
    ASSERT_TRUE(base::writeFileAtomic(path, bytes).ok());
    std::string expected = "data:image/png;base64,";
    base::appendBase64(expected, bytes);
    std::vector<Message> messages = {{"user", std::vector<ContentPart>{ContentPart::imageFilePart("image/png", path)}}};
    base::Result<std::string> body = completionRequestBody("gemma", messages);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(base::parseJson(*body)->at("messages")[0]["content"][0]["image_url"]["url"], expected) << size;
  }
  std::vector<Message> missing = {
      {"user", std::vector<ContentPart>{ContentPart::imageFilePart("image/png", dir.file("gone.png"))}}};
  // The whole request fails with this text instead of going out without the image.
  EXPECT_EQ(completionRequestBody("gemma", missing).error().message(), "读取会话图片失败");
}

}  // namespace
}  // namespace velmo::engine
