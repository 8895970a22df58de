#include "engine/chat_request.h"

#include <gtest/gtest.h>

namespace velmo::engine {
namespace {

TEST(CompletionRequestBody, KeysInSortedOrderWithSampling) {
  std::vector<Message> messages = {{"user", std::string("你好 <b>")}, {"assistant", std::string("嗨")}};
  EXPECT_EQ(completionRequestBody("qwen3-4b-q4", messages),
            R"({"max_tokens":2048,"messages":[{"content":"你好 \u003cb\u003e","role":"user"},)"
            R"({"content":"嗨","role":"assistant"}],"model":"qwen3-4b-q4","stream":true,)"
            R"("temperature":0.6,"top_p":0.95})");
}

TEST(CompletionRequestBody, Qwen35ModelsAskForNoThinkingInAnyCase) {
  for (const char* model : {"qwen3.5-4b-q4", "QWEN3.5-4B-Q4"}) {
    std::string body = completionRequestBody(model, {});
    EXPECT_EQ(body.rfind(R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":2048,)", 0), 0u)
        << body;
  }
  for (const char* model : {"qwen3-4b-q4", "qwen3.6-7b", "gemma"}) {
    EXPECT_EQ(completionRequestBody(model, {}).find("chat_template_kwargs"), std::string::npos) << model;
  }
}

TEST(CompletionRequestBody, PartsOmitEmptyFields) {
  std::vector<Message> messages = {
      {"user", std::vector<ContentPart>{ContentPart::textPart("看图"),
                                        ContentPart::imagePart("data:image/png;base64,iVBO")}}};
  std::string body = completionRequestBody("gemma", messages);
  EXPECT_NE(body.find(R"("content":[{"text":"看图","type":"text"},)"
                      R"({"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"}])"),
            std::string::npos)
      << body;
}

}  // namespace
}  // namespace velmo::engine
