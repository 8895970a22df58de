/*
 * Follows plain text from file to prompt. extractDocument replaces invalid bytes, trims white
 * space and keeps at most 65536 bytes, while documentPrompt frames the result with the file name
 * and applies a second, smaller limit counted in characters. Each cut leaves its own notice, and
 * the last test sends one file through both.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "documents/documents.h"
#include "documents/fixtures.h"
#include "support/temp_dir.h"

namespace velmo::documents {
namespace {

using testing::TempDir;
using testing::writeBytes;

constexpr std::string_view kNoText = "没有提取到可读文字；扫描版 PDF 请转换为图片后上传";
constexpr std::string_view kCutMarker = "\n\n[附件内容过长，已在本机截断]";
constexpr std::string_view kPromptNote = "\n\n[附件内容较长，已截取前 12,000 个字符用于本次分析]";

class PlainText : public ::testing::Test {
 protected:
  // The file on disk is called "upload" whatever the caller passes, so the format can only come
  // from `name`. Each call overwrites the file of the one before.
  base::Result<std::string> extract(const std::string& bytes, const std::string& name = "a.txt") {
    std::string path = dir_.file("upload");
    writeBytes(path, bytes);
    return extractDocument(path, name);
  }
  TempDir dir_;
};

TEST_F(PlainText, ReplacesEachRunOfInvalidBytesWithOneReplacementCharacter) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The literals are split after the escapes because a hex escape would otherwise take in the
  // following "cd" as more digits. The third case holds the first two bytes of a three-byte
  // character, which count as one run.
  const Case cases[] = {
      {"ab\xFF" "cd", "ab\uFFFDcd"},
      {"ab\xFF\xFE\xC0" "cd", "ab\uFFFDcd"},
      {"\xE4\xB8" "x", "\uFFFDx"},  // a cut-off character
      {"中\xFF文", "中\uFFFD文"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> text = extract(c.bytes);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, c.text);
  }
}

TEST_F(PlainText, TrimsUnicodeWhiteSpaceAndRefusesFilesWithoutText) {
  base::Result<std::string> text = extract("\u3000 \n 内容 \t\n");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "内容");

  // The ideographic space and the no-break space count as white space too, so a file made of them
  // is refused like an empty one.
  for (const std::string& blank : {std::string(), std::string(" \n\n\t \r\n"), std::string("\u3000\u00A0")}) {
    base::Result<std::string> empty = extract(blank);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), kNoText);
  }
}

TEST_F(PlainText, KeepsAtMost64KiBWithMarker) {
  base::Result<std::string> text = extract(std::string(70000, 'a'), "log.LOG");
  ASSERT_TRUE(text.ok());
  // The marker comes on top of the kept bytes, so the result is longer than 64 KiB. A text of
  // exactly 65536 bytes, as below, gets none.
  EXPECT_EQ(*text, std::string(65536, 'a') + std::string(kCutMarker));

  base::Result<std::string> exact = extract(std::string(65536, 'b'));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, std::string(65536, 'b'));
}

TEST_F(PlainText, CutsLongTextAtACharacterBoundary) {
  // 3-byte characters: 65536 is not a multiple of 3, so the cut moves back.
  std::string chinese;
  for (int i = 0; i < 30000; ++i) chinese += "汉";
  base::Result<std::string> text = extract(chinese);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(text->ends_with(kCutMarker));
  std::string kept = text->substr(0, text->size() - kCutMarker.size());
  // 21845 characters of 3 bytes make 65535; the next one would end at 65538.
  EXPECT_EQ(kept.size(), 65535u);
  EXPECT_TRUE(base::isValidUtf8(kept));

  // A 4-byte character straddling the limit is left out whole.
  std::string emoji = std::string(65534, 'x') + "\U0001F600" + "tail";
  // The emoji takes bytes 65534 to 65537, so the cut moves back to 65534 and the two free bytes
  // stay unused.
  EXPECT_EQ(truncateDocument(emoji), std::string(65534, 'x') + std::string(kCutMarker));
}

TEST_F(PlainText, UnsupportedNamesAndUnreadableFilesFailWithTheirOwnTexts) {
  base::Result<std::string> unsupported = extract("text", "photo.png");
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().message(), "暂不支持该文件格式");

  base::Result<std::string> missing = extractDocument(dir_.file("missing"), "a.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("解析文件失败: ")) << missing.error().message();
  // The kind of the error survives the prefix, so callers can test for it without reading the
  // message.
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound));
}

TEST(DocumentPrompt, FramesTheTextWithTheName) {
  EXPECT_EQ(documentPrompt("笔记.md", "第一行\n第二行"),
            "\n\n--- 本地附件：笔记.md ---\n第一行\n第二行\n--- 附件结束 ---");
}

TEST(DocumentPrompt, CutsTextsOver12288Characters) {
  const std::string head = "\n\n--- 本地附件：a.txt ---\n";
  const std::string tail = "\n--- 附件结束 ---";
  std::string limit;
  for (int i = 0; i < 12288; ++i) limit += "字";
  // The limit counts characters, not bytes: these 12288 take 36864 bytes and still pass uncut.
  EXPECT_EQ(documentPrompt("a.txt", limit), head + limit + tail);

  std::string over = limit + "多";
  std::string kept;
  // One character too many costs more than that one: of 12289 only 12264 stay, 24 below the limit,
  // followed by the truncation marker and the note.
  for (int i = 0; i < 12264; ++i) kept += "字";
  EXPECT_EQ(documentPrompt("a.txt", over),
            head + kept + std::string(base::kTruncationMarker) + std::string(kPromptNote) + tail);
}

TEST_F(PlainText, LongFileGoesThroughBothCuts) {
  base::Result<std::string> text = extract(std::string(70000, 'a'));
  ASSERT_TRUE(text.ok());
  // The first cut leaves 65536 bytes plus its marker. That marker stands at the end, so the second
  // cut removes it and only the prompt's own note remains.
  std::string block = documentPrompt("big.txt", *text);
  EXPECT_EQ(block, "\n\n--- 本地附件：big.txt ---\n" + std::string(12264, 'a') +
                       std::string(base::kTruncationMarker) + std::string(kPromptNote) +
                       "\n--- 附件结束 ---");
}

}  // namespace
}  // namespace velmo::documents
