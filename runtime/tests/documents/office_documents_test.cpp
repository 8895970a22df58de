/*
 * Runs the Office extractors on archives built for each test and compares the exact text or error
 * message that comes out. Most tests pass a list of ZIP members through the fixture, which writes
 * them to a temporary file and calls extractDocument on it; the budget test opens the archive
 * itself to set a small limit. Together they fix how damage is treated: a Word body or shared
 * string table keeps what was read before it, while a broken worksheet fails the whole workbook.
 * They also hold the output of oversized input to about 64 KiB plus a closing note.
 */
#include <gtest/gtest.h>

#include <string>

#include "documents/documents.h"
#include "documents/fixtures.h"
#include "documents/office_documents.h"
#include "documents/office_xml.h"
#include "support/temp_dir.h"

namespace velmo::documents {
namespace {

using testing::sharedStrings;
using testing::slide;
using testing::TempDir;
using testing::wordDocument;
using testing::worksheet;
using testing::ZipMembers;

class OfficeDocuments : public ::testing::Test {
 protected:
  // The same name serves as the file on disk and as the document name given to extractDocument.
  // Calling it twice with one name in a test is fine, because writeZip truncates the old archive.
  base::Result<std::string> extract(const ZipMembers& members, const std::string& name) {
    std::string path = dir_.file(name);
    testing::writeZip(path, members);
    return extractDocument(path, name);
  }
  std::string extractOk(const ZipMembers& members, const std::string& name) {
    base::Result<std::string> text = extract(members, name);
    // gtest evaluates the streamed message only when the expectation fails, so error() is not
    // called on a result that holds text. The expectation does not stop the test, hence the empty
    // string returned below.
    EXPECT_TRUE(text.ok()) << text.error().message();
    return text.ok() ? *text : "";
  }
  std::string extractError(const ZipMembers& members, const std::string& name) {
    base::Result<std::string> text = extract(members, name);
    EXPECT_FALSE(text.ok()) << *text;
    return text.ok() ? "" : text.error().message();
  }
  TempDir dir_;
};

TEST_F(OfficeDocuments, WordJoinsRunsAndEndsEachParagraphWithALineFeed) {
  // Runs are joined without a separator, so the space after 总结 comes from its own run. The w:tab
  // and w:br elements add no character, the PAGE field instruction is left out, and entities are
  // decoded, giving <3&. The last paragraph's line feed is absent from the result.
  std::string body =
      "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t>季度</w:t></w:r>"
      "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">总结 </w:t></w:r><w:r><w:t>报告</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>第二段</w:t><w:tab/><w:t>制表后</w:t><w:br/><w:t>换行后</w:t></w:r></w:p>"
      "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
      "<w:r><w:t>&lt;3&amp;</w:t></w:r></w:p>";
  EXPECT_EQ(extractOk({{"word/document.xml", wordDocument(body)}}, "report.docx"),
            "季度总结 报告\n第二段制表后换行后\n<3&");
}

TEST_F(OfficeDocuments, WordBodyInUtf16IsReadAsText) {
  std::u16string xml = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><w:document><w:p><w:t>宽字符正文</w:t></w:p></w:document>";
  std::string bytes = "\xFF\xFE";  // little-endian byte order mark
  // Low byte first, to agree with the mark above: '<' (U+003C) becomes 3C 00.
  for (char16_t c : xml) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  EXPECT_EQ(extractOk({{"word/document.xml", bytes}}, "wide.docx"), "宽字符正文");
}

TEST_F(OfficeDocuments, WordKeepsTheTextBeforeDamage) {
  // The closing w:r arrives while w:t is still open, which is where the XML breaks. The characters
  // already read, 断开, still belong to the result.
  std::string broken = "<w:document xmlns:w=\"x\"><w:body><w:p><w:r><w:t>完好的段落</w:t></w:r></w:p>"
                       "<w:p><w:r><w:t>断开</w:r></w:p>";
  EXPECT_EQ(extractOk({{"word/document.xml", broken}}, "a.docx"), "完好的段落\n断开");
}

TEST_F(OfficeDocuments, WordWithoutBodyMemberFails) {
  // Member names are matched with their case, so Word/document.xml does not stand in for
  // word/document.xml.
  EXPECT_EQ(extractError({{"word/styles.xml", "<w:styles/>"}, {"Word/document.xml", wordDocument("")}},
                         "a.docx"),
            "解析文件失败: DOCX 缺少正文");
}

TEST_F(OfficeDocuments, WordMemberOver8MiBKeepsItsFirstPart) {
  // The 9 MiB run crosses the member limit, so the paragraph 结尾 behind it is never reached. The
  // cut leaves the XML unfinished, yet this gives shortened text and not an error.
  std::string body = "<w:p><w:r><w:t>开头</w:t></w:r></w:p><w:p><w:r><w:t>" +
                     std::string(9u << 20, 'x') + "</w:t></w:r></w:p><w:p><w:r><w:t>结尾</w:t></w:r></w:p>";
  std::string text = extractOk({{"word/document.xml", wordDocument(body)}}, "big.docx");
  EXPECT_TRUE(text.starts_with("开头\nxxx")) << text.substr(0, 20);
  EXPECT_TRUE(text.ends_with("\n\n[附件内容过长，已在本机截断]"));
  EXPECT_EQ(text.find("结尾"), std::string::npos);
}

TEST_F(OfficeDocuments, WordLeadingWhiteSpaceDoesNotCountTowardsTheKeptText) {
  // The 100000 spaces alone exceed the 65536 bytes that are kept; if they counted, 正文 would be
  // lost.
  std::string body = "<w:p><w:r><w:t>" + std::string(100000, ' ') + "</w:t></w:r></w:p>" +
                     "<w:p><w:r><w:t>正文" + std::string(70000, 'x') + "</w:t></w:r></w:p>";
  std::string text = extractOk({{"word/document.xml", wordDocument(body)}}, "a.docx");
  // The limit counts UTF-8 bytes: 正文 takes 6, which leaves 65530 for the x's.
  EXPECT_EQ(text, "正文" + std::string(65536 - 6, 'x') + "\n\n[附件内容过长，已在本机截断]");
}

TEST_F(OfficeDocuments, PowerPointNumbersSlidesByTheirPlaceInNumericOrder) {
  // Sorted as text, slide10 would come before slide2. In numeric order slide 10 is third, so its
  // heading says 3, and the blank slide 2 keeps its place without getting a heading. The .rels and
  // notes members are not slides and do not shift the count.
  ZipMembers members = {
      {"ppt/slides/slide10.xml", slide("<a:p><a:r><a:t>第十张</a:t></a:r></a:p>")},
      {"ppt/slides/slide2.xml", slide("<a:p><a:r><a:t>  </a:t></a:r></a:p>")},
      {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
      {"ppt/slides/slide1.xml",
       slide("<a:p><a:r><a:t>标题</a:t></a:r></a:p><a:p><a:r><a:t>要点一</a:t></a:r><a:r><a:t>续</a:t></a:r></a:p>")},
      {"ppt/notesSlides/notesSlide1.xml", slide("<a:p><a:r><a:t>备注</a:t></a:r></a:p>")},
  };
  EXPECT_EQ(extractOk(members, "deck.pptx"), "[第 1 页]\n标题\n要点一续\n\n[第 3 页]\n第十张");
}

TEST_F(OfficeDocuments, PowerPointWithoutTextHasNoReadableText) {
  // The slide member exists, so the failure is about missing text and not about a missing part.
  ZipMembers members = {{"ppt/slides/slide1.xml", slide("")}, {"ppt/presentation.xml", "<p/>"}};
  EXPECT_EQ(extractError(members, "deck.pptx"), "没有提取到可读文字；扫描版 PDF 请转换为图片后上传");
}

TEST_F(OfficeDocuments, ExcelResolvesSharedStringsAndSeparatesCellsAndRows) {
  // Index 7 is beyond the three shared strings and stays as 7, the empty cell leaves two tabs in a
  // row, and a formula cell shows its stored value 3 without the formula. The runs of the third
  // shared string join to 多段.
  ZipMembers members = {
      {"xl/sharedStrings.xml",
       "<sst><si><t>名称</t></si><si><t>苹果</t></si>"
       "<si><r><rPr><b/></rPr><t>多</t></r><r><t>段</t></r></si></sst>"},
      {"xl/worksheets/sheet1.xml",
       worksheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>42.5</v></c>"
                 "<c r=\"C1\" t=\"inlineStr\"><is><t>内联</t></is></c></row>"
                 "<row r=\"2\"><c t=\"s\"><v>1</v></c><c/><c t=\"s\"><v>7</v></c>"
                 "<c><f>SUM(A1:A2)</f><v>3</v></c></row>")},
      {"xl/worksheets/sheet2.xml", worksheet("<row><c t=\"s\"><v>2</v></c></row>")},
  };
  EXPECT_EQ(extractOk(members, "book.xlsx"),
            "[工作表 1]\n名称\t42.5\t内联\n苹果\t\t7\t3\n\n\n[工作表 2]\n多段");
}

TEST_F(OfficeDocuments, ExcelKeepsIndexesThatNameNoSharedString) {
  struct Case {
    const char* value;
    const char* text;
  };
  // Two strings exist, so only 0 and 1 resolve. A sign is accepted (+1 is 1, -0 is 0), but a
  // leading space is not, and whatever fails to resolve appears as written.
  const Case cases[] = {{"1", "一"}, {"+1", "一"}, {"-0", "零"}, {"2", "2"}, {"-1", "-1"}, {" 1", " 1"}, {"x", "x"}};
  for (const Case& c : cases) {
    ZipMembers members = {
        {"xl/sharedStrings.xml", sharedStrings({"零", "一"})},
        {"xl/worksheets/sheet1.xml", worksheet(std::string("<row><c t=\"s\"><v>") + c.value + "</v></c></row>")},
    };
    EXPECT_EQ(extractOk(members, "b.xlsx"), std::string("[工作表 1]\n") + c.text) << c.value;
  }
}

TEST_F(OfficeDocuments, ExcelSkipsEmptySheetsButCountsThem) {
  // A member without any element (empty, or a declaration alone) ends
  // normally: no text, no damage.
  ZipMembers members = {
      {"xl/worksheets/sheet1.xml", worksheet("<row><c/><c/></row>")},
      {"xl/worksheets/sheet2.xml", ""},
      {"xl/worksheets/sheet3.xml", "<?xml version=\"1.0\"?>\n<!-- generated -->\n"},
      {"xl/worksheets/sheet4.xml", worksheet("<row><c><v>5</v></c></row>")},
  };
  // Sheet 1 has cells but no values, which counts as empty too. The heading keeps the sheet's
  // place, 4, although it is the only one printed.
  EXPECT_EQ(extractOk(members, "b.xlsx"), "[工作表 4]\n5");
}

TEST_F(OfficeDocuments, ExcelWithDamagedSharedStringsKeepsThoseReadBefore) {
  // The second item breaks off before its end tags and is not added to the table, so index 1 names
  // nothing and the cell shows the bare 1.
  ZipMembers members = {
      {"xl/sharedStrings.xml", "<sst><si><t>好</t></si><si><t>坏"},
      {"xl/worksheets/sheet1.xml", worksheet("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>")},
  };
  EXPECT_EQ(extractOk(members, "b.xlsx"), "[工作表 1]\n好\t1");
}

TEST_F(OfficeDocuments, ExcelWithBrokenOrOversizedWorksheetFails) {
  // The closing row tag meets an open c element. The message names the member, so a reader can
  // tell which sheet is damaged.
  std::string broken = extractError(
      {{"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row><c><v>1</v></row></sheetData></worksheet>"}},
      "b.xlsx");
  EXPECT_TRUE(broken.starts_with("解析文件失败: xl/worksheets/sheet1.xml 的 XML 无效: ")) << broken;

  // Damage after the text that a document keeps is still damage.
  std::string rows;
  // Each row gives 20 letters and a line feed, so 5000 rows make 105000 bytes, well past the 65536
  // that are kept. The parser therefore has to read on after the text is full to find the damage.
  for (int i = 0; i < 5000; ++i) rows += "<row><c t=\"inlineStr\"><is><t>" + std::string(20, 'r') + "</t></is></c></row>";
  std::string lateDamage = extractError(
      {{"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "<row><c><v>1</v></row></sheetData></worksheet>"}},
      "b.xlsx");
  EXPECT_TRUE(lateDamage.starts_with("解析文件失败: xl/worksheets/sheet1.xml 的 XML 无效: ")) << lateDamage;

  // So is damage in a later sheet, after a sheet that fills the kept text.
  std::string laterSheet = extractError(
      {{"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"},
       {"xl/worksheets/sheet2.xml", "<worksheet><sheetData><row><c><v>1</v></row>"}},
      "b.xlsx");
  EXPECT_TRUE(laterSheet.starts_with("解析文件失败: xl/worksheets/sheet2.xml 的 XML 无效: ")) << laterSheet;

  // A sheet over the member limit is reported like broken XML, unlike the Word body above, which
  // keeps its first part.
  std::string oversized = extractError(
      {{"xl/worksheets/sheet1.xml", worksheet("<row><c><v>" + std::string(9u << 20, '7') + "</v></c></row>")}},
      "b.xlsx");
  EXPECT_TRUE(oversized.starts_with("解析文件失败: xl/worksheets/sheet1.xml 的 XML 无效: ")) << oversized;
}

TEST_F(OfficeDocuments, RepeatedHugeSharedStringStaysBounded) {
  std::string row;
  // Expanded in full, 2000 references to a 4 MiB string would need about 8000 MiB, so the text has
  // to be cut while cells are added, not afterwards.
  for (int i = 0; i < 2000; ++i) row += "<c t=\"s\"><v>0</v></c>";
  ZipMembers members = {
      {"xl/sharedStrings.xml", sharedStrings({std::string(4u << 20, 'z')})},
      {"xl/worksheets/sheet1.xml", worksheet("<row>" + row + "</row>")},
  };
  std::string text = extractOk(members, "bomb.xlsx");
  // The heading counts towards the limit: its 14 bytes leave 65522 for the z's.
  EXPECT_EQ(text, "[工作表 1]\n" + std::string(65536 - std::string("[工作表 1]\n").size(), 'z') +
                      "\n\n[附件内容过长，已在本机截断]");
}

TEST_F(OfficeDocuments, ArchiveStopsDecompressingWhenItsBudgetIsSpent) {
  // Each slide decompresses to a little over 3 MiB: a 20 MiB budget covers
  // six of them whole and cuts the seventh.
  ZipMembers members;
  for (int i = 1; i <= 10; ++i) {
    members.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml",
                       "<p:sld><a:p><a:t>" + std::string(3u << 20, ' ') + "S" + std::to_string(i) +
                           "</a:t></a:p></p:sld>"});
  }
  std::string path = dir_.file("bomb.pptx");
  testing::writeZip(path, members);
  // Opened directly because the fixture's extract has no parameter for the budget.
  base::Result<std::unique_ptr<ZipArchive>> archive = ZipArchive::open(path, 20u << 20);
  ASSERT_TRUE(archive.ok());
  std::string text = extractPptx(**archive);
  // Six slides use a little over 18 MiB, so the budget ends within the spaces of slide 7, before
  // its S7; with only blanks read, it gets no heading. The spaces before S6 are dropped as well.
  // Calling extractPptx directly leaves the final line feed in place.
  EXPECT_TRUE(text.ends_with("[第 6 页]\nS6\n")) << text.substr(text.size() - 30);
  EXPECT_EQ(text.find("S7"), std::string::npos);
}

TEST_F(OfficeDocuments, FilesThatAreNoArchiveFail) {
  std::string path = dir_.file("fake.docx");
  // The bytes begin with the signature of a ZIP entry, so a check of the first four bytes alone
  // would accept them.
  testing::writeBytes(path, "PK\x03\x04 this is not really a zip archive");
  base::Result<std::string> fake = extractDocument(path, "fake.docx");
  ASSERT_FALSE(fake.ok());
  EXPECT_EQ(fake.error().message(), "解析文件失败: 不是有效的 Office 文件: 不是 ZIP 压缩格式");

  std::string whole = dir_.file("whole.xlsx");
  testing::writeZip(whole, {{"xl/worksheets/sheet1.xml", worksheet("<row><c><v>1</v></c></row>")}});
  FILE* file = std::fopen(whole.c_str(), "rb");
  std::string data(4096, '\0');
  data.resize(std::fread(data.data(), 1, data.size(), file));
  std::fclose(file);
  std::string cut = dir_.file("cut.xlsx");
  // A ZIP archive keeps its central directory at the end, so the front half has lost it.
  testing::writeBytes(cut, data.substr(0, data.size() / 2));
  base::Result<std::string> truncated = extractDocument(cut, "cut.xlsx");
  ASSERT_FALSE(truncated.ok());
  EXPECT_TRUE(truncated.error().message().starts_with("解析文件失败: ")) << truncated.error().message();

  // This path was never written; a missing file must come back as an error result too, with the
  // same prefix.
  base::Result<std::string> missing = extractDocument(dir_.file("none.pptx"), "none.pptx");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("解析文件失败: ")) << missing.error().message();
}

TEST_F(OfficeDocuments, NestingAndEntityBombsEndInBoundedText) {
  std::string deep = "<w:document><w:body>";
  // None of the 100000 paragraphs is closed, so the input ends as damaged XML at great depth. The
  // text found there must still be returned.
  for (int i = 0; i < 100000; ++i) deep += "<w:p>";
  deep += "<w:t>深处</w:t>";
  // Entity a is 10 bytes and each later one repeats the one before ten times, so &h; stands for
  // 100 million bytes.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
      "<w:document><w:p><w:t>前文</w:t></w:p><w:p><w:t>&h;</w:t></w:p></w:document>";
  EXPECT_EQ(extractOk({{"word/document.xml", deep}}, "deep.docx"), "深处");
  std::string text = extractOk({{"word/document.xml", laughs}}, "laughs.docx");
  EXPECT_TRUE(text.starts_with("前文")) << text.substr(0, 40);
  // The 64 spare bytes leave room for the truncation note, which takes 43 bytes with its two line
  // feeds.
  EXPECT_LE(text.size(), 65536u + 64u);
}

}  // namespace
}  // namespace velmo::documents
