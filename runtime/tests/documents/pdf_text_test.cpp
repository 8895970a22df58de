/*
 * Checks PDF extraction at two levels: extractPdf takes a helper program and its limits and
 * returns the raw text, while extractDocument finds the helper through VELMO_PDF_HELPER, trims and
 * cuts the text and puts its own prefix before errors. Small generated PDFs go through the real
 * helper; shell scripts take its place where a crash, a hang or odd output is needed. The fixture
 * sets the variable before each test and keeps the files in a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>
#include <string>

#include "base/utf8.h"
#include "documents/documents.h"
#include "documents/fixtures.h"
#include "documents/pdf_text.h"
#include "support/temp_dir.h"

namespace velmo::documents {
namespace {

using testing::chinesePage;
using testing::imagePage;
using testing::latinPage;
using testing::pdfDocument;
using testing::TempDir;
using testing::writeBytes;

const std::string kHelper = VELMO_BUILD_DIR "/runtime/velmo-pdf-text";

class PdfText : public ::testing::Test {
 protected:
  // extractDocument has no parameter for the helper, so the variable chooses it. The final 1
  // overwrites an existing value, which also undoes the script that the spare helper test leaves
  // set.
  void SetUp() override { ::setenv("VELMO_PDF_HELPER", kHelper.c_str(), 1); }

  // The counter is shared with fakeHelper and has no lock: names stay distinct within a test as
  // long as both are called from one thread.
  std::string writePdf(const std::string& bytes) {
    std::string path = dir_.file("doc" + std::to_string(++count_) + ".pdf");
    writeBytes(path, bytes);
    return path;
  }

  // A stand-in for the helper: a shell script that misbehaves on purpose.
  std::string fakeHelper(const std::string& script) {
    std::string path = dir_.file("helper" + std::to_string(++count_));
    // The shebang line lets the script be started by its path like the real helper; for that it
    // also needs the execute bit set next.
    writeBytes(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }

  TempDir dir_;
  int count_ = 0;
};

TEST_F(PdfText, ReadsPagesInOrder) {
  std::string path = writePdf(pdfDocument({latinPage("First page"), latinPage("Second page")}));
  // The name is spelled with .PDF, so success also shows that upper case is accepted in the
  // extension.
  base::Result<std::string> text = extractDocument(path, "Report.PDF");
  ASSERT_TRUE(text.ok()) << text.error().message();
  size_t first = text->find("First page");
  size_t second = text->find("Second page");
  ASSERT_NE(first, std::string::npos) << *text;
  ASSERT_NE(second, std::string::npos) << *text;
  EXPECT_LT(first, second);
}

TEST_F(PdfText, ReadsChineseText) {
  std::string path = writePdf(pdfDocument({chinesePage(u"本地文档：中文提取测试。")}));
  base::Result<std::string> text = extractDocument(path, "中文.pdf");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_NE(text->find("本地文档：中文提取测试。"), std::string::npos) << *text;
  // Finding the sentence alone would not rule out damaged characters before or after it.
  EXPECT_EQ(text->find("\uFFFD"), std::string::npos);
}

TEST_F(PdfText, PdfWithoutTextHasNoReadableText) {
  std::string path = writePdf(pdfDocument({imagePage(), imagePage()}));
  base::Result<std::string> text = extractDocument(path, "scan.pdf");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "没有提取到可读文字；扫描版 PDF 请转换为图片后上传");
}

TEST_F(PdfText, FileThatIsNoPdfFailsWithTheReadersError) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The part before the first colon is added by extractDocument, the rest is the reader's error.
  // An empty file has its own message instead of counting as a damaged PDF.
  const Case cases[] = {
      {"just some text, not a PDF at all\n", "解析文件失败: 不是有效的 PDF 文件或文件已损坏"},
      {"", "解析文件失败: PDF 文件为空"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> text = extractDocument(writePdf(c.bytes), "a.pdf");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), c.message);
  }
}

TEST_F(PdfText, ReadsOnlyThePagesThatSettleTheKeptText) {
  // 100 pages of 40 lines of 90 characters, each page numbered: the kept
  // 64 KiB end on page 19, so the helper reads a page or so past that.
  std::vector<testing::PdfPage> pages;
  for (int number = 1; number <= 100; ++number) {
    std::string page = "BT /F1 10 Tf 12 TL 50 750 Td (page" + std::to_string(number) + ") Tj T*";
    for (int line = 0; line < 40; ++line) page += " (" + std::string(90, 'w') + ") Tj T*";
    pages.push_back({page + " ET"});
  }
  std::string path = writePdf(pdfDocument(pages));
  base::Result<std::string> raw = extractPdf(path, kHelper, defaultPdfLimits());
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  // The raw text has to go more than 8 bytes past the 65536 that a document keeps, or the cut
  // could not be settled. The upper bound shows the early stop: all 100 pages would give at least
  // 100 * 40 * 90 = 360000 bytes.
  EXPECT_GT(raw->size(), 65544u);
  EXPECT_LT(raw->size(), 80000u);
  EXPECT_EQ(raw->find("page30"), std::string::npos);

  base::Result<std::string> kept = extractDocument(path, "long.pdf");
  ASSERT_TRUE(kept.ok());
  // The pages are plain ASCII, so a cut at byte 65536 splits no character and substr gives the
  // same result.
  EXPECT_EQ(*kept, raw->substr(0, 65536) + "\n\n[附件内容过长，已在本机截断]");
}

TEST_F(PdfText, StopsAt128KiBWithinOnePage) {
  // One page of 60000 Chinese characters in a tiny font: the reader gives at
  // most about 50000 characters of a page, still some 150 KB of UTF-8.
  std::string line;
  // In the hex string four digits stand for one character, so a row holds 200 characters and 300
  // rows make the 60000.
  for (int i = 0; i < 200; ++i) line += "6C49";  // 汉
  std::string page = "BT /F2 2 Tf 2.5 TL 10 785 Td";
  for (int row = 0; row < 300; ++row) page += " <" + line + "> Tj T*";
  std::string path = writePdf(pdfDocument({{page + " ET"}}));
  base::Result<std::string> raw = extractPdf(path, kHelper, defaultPdfLimits());
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  // The exact size depends on the line breaks, as 131072 is not a multiple of 3. With a one-byte
  // break a row takes 601 bytes: 218 rows fill 131018, and the remaining 54 bytes hold 18 whole
  // characters.
  ASSERT_EQ(raw->size(), 131072u);
  EXPECT_TRUE(raw->starts_with("汉汉汉"));
  EXPECT_TRUE(base::isValidUtf8(*raw));
}

TEST_F(PdfText, HelperFailuresBecomeInvalidPdfErrors) {
  std::string path = writePdf(pdfDocument({latinPage("x")}));
  // The wall clock is short for sleepers; the CPU case gets time to burn.
  PdfLimits quick{.cpuSeconds = 1, .addressSpaceBytes = 0, .wallClock = std::chrono::milliseconds(500)};
  PdfLimits burn{.cpuSeconds = 1, .addressSpaceBytes = 0, .wallClock = std::chrono::seconds(20)};
  struct Case {
    std::string script;
    PdfLimits limits;
    std::string message;
  };
  // The 500 ms limit is reported as 1 second, so the message rounds up. Closing standard output
  // must not pass for a finished helper, which is why the fourth case still times out. Exit status
  // 2 hands the helper's output on as the whole message, status 3 puts the prefix before it, and
  // status 1 without output names the status.
  const Case cases[] = {
      {"kill -SEGV $$", quick, "PDF 内容无效: 解析进程崩溃（信号 11）"},
      {"kill -ABRT $$", quick, "PDF 内容无效: 解析进程崩溃（信号 6）"},
      {"exec sleep 30", quick, "PDF 内容无效: 解析超时（超过 1 秒）"},
      {"exec 1>&-; exec sleep 30", quick, "PDF 内容无效: 解析超时（超过 1 秒）"},
      {"while :; do :; done", burn, "PDF 内容无效: 超出 CPU 时间限制"},
      {"printf 'bad xref'; exit 3", quick, "PDF 内容无效: bad xref"},
      {"exit 1", quick, "PDF 内容无效: 解析进程异常退出（状态 1）"},
      {"printf '需要密码'; exit 2", quick, "需要密码"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> text = extractPdf(path, fakeHelper(c.script), c.limits);
    ASSERT_FALSE(text.ok()) << c.script;
    EXPECT_EQ(text.error().message(), c.message) << c.script;
  }
}

TEST_F(PdfText, HelperOutputIsBoundedAndMadeValid) {
  // A bare header is enough here, as neither script reads the file.
  std::string path = writePdf("%PDF-1.4");
  base::Result<std::string> text =
      extractPdf(path, fakeHelper("head -c 1000000 /dev/zero | tr '\\0' 'q'; printf '\\377'"),
                 defaultPdfLimits());
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Reaching the bound counts as success, not as an error. The invalid byte comes after a million
  // others, so it lies beyond the cut and leaves no replacement character.
  EXPECT_EQ(*text, std::string(131072, 'q'));

  // Two invalid bytes in a row become a single replacement character.
  base::Result<std::string> invalid = extractPdf(path, fakeHelper("printf 'a\\377\\376b'"), defaultPdfLimits());
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(*invalid, "a\uFFFDb");
}

TEST_F(PdfText, MemoryLimitStopsTheHelper) {
  std::string path = writePdf(pdfDocument({latinPage("fits in memory")}));
  PdfLimits tight = defaultPdfLimits();
  // 16 MiB of address space, too little for the real helper even with a one-line page.
  tight.addressSpaceBytes = 16u << 20;
  base::Result<std::string> text = extractPdf(path, kHelper, tight);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().message().starts_with("PDF 内容无效: ")) << text.error().message();
  // The same file succeeds under the default limits, so the failure came from the memory limit,
  // and that limit did not stick to the calling process.
  EXPECT_TRUE(extractPdf(path, kHelper, defaultPdfLimits()).ok());
}

// True once the process has ended (a zombie not yet reaped, or gone).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  // The file cannot be opened once the process is gone, so the first read fails.
  if (!(stat >> skip)) return true;
  // The process name stands in parentheses and could hold spaces, so the state is read after the
  // closing one. From "123 (sh) Z 1" the first read takes 123, getline drops " (sh" and the next
  // read gives Z.
  std::getline(stat, skip, ')');
  stat >> state;
  return state == "Z" || state == "X";
}

TEST_F(PdfText, SpareHelperThatDiedWhileWaitingIsReplaced) {
  std::string mark = dir_.file("die");
  std::string pids = dir_.file("pids");
  writeBytes(mark, "");
  // While the mark exists, each helper notes its pid and exits with status 1 at once. Without it,
  // the script reads the document path from standard input up to its end and prints it, so the
  // reply shows which request it served.
  std::string helper = fakeHelper("if [ -e '" + mark + "' ]; then echo $$ >> '" + pids +
                                  "'; exit 1; fi\np=$(cat); printf 'text of %s' \"$p\"");
  ::setenv("VELMO_PDF_HELPER", helper.c_str(), 1);
  std::string path = writePdf("%PDF-1.4");

  base::Result<std::string> first = extractDocument(path, "a.pdf");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "解析文件失败: PDF 内容无效: 解析进程异常退出（状态 1）");
  // Wait until both the helper of the first call and the spare started
  // after it have died.
  std::vector<pid_t> died;
  // The pid file only grows, so it is read again from the start in each round until both helpers
  // are listed.
  while (died.size() < 2) {
    died.clear();
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) died.push_back(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A script writes its pid before it exits, so a listed pid does not yet prove that the process
  // has ended.
  for (pid_t pid : died) {
    while (!ended(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::unlink(mark.c_str());

  // The first round meets the dead spare and must still succeed. Helpers started from here on find
  // no mark and answer normally, which the later rounds confirm.
  for (int i = 0; i < 3; ++i) {
    base::Result<std::string> text = extractDocument(path, "a.pdf");
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, "text of " + path);
  }
}

TEST_F(PdfText, ConcurrentExtractionsEachGetTheirOwnText) {
  constexpr int kThreads = 6;
  std::vector<std::string> paths;
  for (int i = 0; i < kThreads; ++i) {
    paths.push_back(writePdf(pdfDocument({latinPage("Document number " + std::to_string(i))})));
  }
  std::vector<std::string> texts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector that never grows meanwhile, so no lock is needed.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 2; ++round) {
        base::Result<std::string> text = extractDocument(paths[i], "x.pdf");
        // An error is stored in place of the text, so it shows up in the comparison after the
        // join. The second round overwrites the first.
        texts[i] = text.ok() ? *text : text.error().message();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(texts[i], "Document number " + std::to_string(i));
  }
}

TEST_F(PdfText, MissingHelperOrFileFails) {
  std::string path = writePdf(pdfDocument({latinPage("x")}));
  base::Result<std::string> noHelper = extractPdf(path, dir_.file("no-helper"), defaultPdfLimits());
  ASSERT_FALSE(noHelper.ok());
  EXPECT_TRUE(noHelper.error().message().starts_with("找不到 PDF 解析程序")) << noHelper.error().message();

  // Here the real helper is set and only the document is absent; the error names the path, not the
  // display name.
  base::Result<std::string> noFile = extractDocument(dir_.file("gone.pdf"), "gone.pdf");
  ASSERT_FALSE(noFile.ok());
  EXPECT_EQ(noFile.error().message(),
            "解析文件失败: 打开 " + dir_.file("gone.pdf") + " 失败: 文件或目录不存在");
}

}  // namespace
}  // namespace velmo::documents
