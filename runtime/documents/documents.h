// Text extraction for attached documents: which uploads count as documents,
// their plain text (text and source files, PDF, DOCX, PPTX, XLSX), and the
// size-limited block that presents one document to the model.
//
// Called by the attachment endpoint (to refuse unreadable uploads at once)
// and by the answer stream (every document of a conversation, each answer).
// Everything here is free of shared state apart from read-only tables, so
// any request thread may call it concurrently. PDFs are read by the helper
// program velmo-pdf-text in a child process (see pdf_text.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::documents {

// Whether an upload with this user-given name is accepted as a document.
bool isSupportedDocument(std::string_view name);

// The trimmed, never empty text of the stored file at `path`, whose kind
// follows from the user-given `name`. Errors carry the user's message:
// "暂不支持该文件格式", "解析文件失败: ..." or
// "没有提取到可读文字；扫描版 PDF 请转换为图片后上传".
base::Result<std::string> extractDocument(const std::string& path, std::string_view name);

// "\n\n--- 本地附件：<name> ---\n<text>\n--- 附件结束 ---", with texts over
// 12288 characters cut to fit the local model's context.
std::string documentPrompt(std::string_view name, std::string_view text);

// At most 65536 bytes cut at a character boundary, plus a marker when cut.
std::string truncateDocument(std::string_view text);

}  // namespace velmo::documents
