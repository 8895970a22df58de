/*
 * Takes an upload in two stages: planning checks the name, type, size and chat ID and settles the
 * target path, then writing decodes the base64 data into that file and, for a document, tries to
 * read text from it. Planning touches no file, so a refused upload leaves nothing behind. The
 * record keeps a path relative to the data directory, which is checked again whenever it is turned
 * back into a full path.
 */
#include "chats/attachments.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include "base/ascii.h"
#include "base/attachment_types.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "documents/documents.h"

namespace velmo::chats {

using base::Error;
using base::Result;

namespace {

Error invalid(const char* message) { return Error(message, base::ErrorKind::InvalidArgument); }

// The suffix from the last dot of the name, "" when there is none.
std::string_view fileExtension(std::string_view name) {
  // "report.tar.gz" gives ".gz", and a name that ends in a dot gives ".".
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Decodes valid base64 into a new file, written atomically (0600).
Result<void> writeDecoded(const std::string& path, std::string_view base64Data) {
  Result<base::AtomicFileWriter> file = base::AtomicFileWriter::open(path, 0600);
  if (!file) return file.error();
  // The callback returns only a bool, so the write error is kept here and returned once decoding
  // has ended.
  std::optional<base::Error> failure;
  base::decodeBase64(base64Data, [&](std::string_view bytes) {
    Result<void> written = file->write(bytes);
    if (!written) failure = written.error();
    return written.ok();
  });
  if (failure) return *failure;
  return file->commit();
}

}  // namespace

bool isPlainPathSegment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The length 3 is spelled out because the set ends in a NUL, at which a view built from the bare
  // literal would stop.
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> chatAttachmentDir(const std::string& home, std::string_view chatId) {
  if (!isPlainPathSegment(chatId)) return std::nullopt;
  return base::joinPath(base::joinPath(home, "attachments"), chatId);
}

// "a/b.txt//" gives "b.txt". Trimming comes last, so "a/ " gives an empty name, which planUpload
// refuses.
std::string uploadBaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return ".";
  if (name != "/") {
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  }
  return std::string(base::trimSpace(name));
}

Result<PlannedUpload> planUpload(const std::string& home, const std::string& chatId, std::string_view name,
                                 const std::string& mediaType, std::string_view base64Data) {
  PlannedUpload planned;
  Attachment& attachment = planned.attachment;
  attachment.name = uploadBaseName(name);
  // An empty name arrives here as ".", a name of white space alone as "".
  if (attachment.name.empty() || attachment.name == ".") return invalid("附件名称无效");

  std::string extension;
  // An image is judged by its media type alone, whatever extension its name has; everything else
  // is judged by its name.
  if (mediaType.rfind("image/", 0) == 0) {
    std::optional<std::string> imageExt = base::imageExtension(mediaType);
    if (!imageExt) return invalid("仅支持 PNG、JPEG、WebP 或 GIF 图片");
    attachment.kind = "image";
    extension = *imageExt;
  } else {
    if (!documents::isSupportedDocument(attachment.name)) return invalid("暂不支持该文件格式");
    attachment.kind = "document";
    extension = base::lowerAscii(fileExtension(attachment.name));
  }

  std::optional<size_t> size = base::base64DecodedSize(base64Data);
  if (!size) return invalid("附件数据无效");
  if (*size == 0 || static_cast<int64_t>(*size) > kMaxUploadBytes) return invalid("附件不能为空且不能超过 20 MB");

  std::optional<std::string> dir = chatAttachmentDir(home, chatId);
  if (!dir) return invalid("附件路径无效");
  // The stored name is random, so equal names do not collide. Of the user's name, only a
  // document's lower-cased extension reaches the path.
  std::string fileName = base::randomId() + extension;
  planned.fullPath = base::joinPath(*dir, fileName);
  planned.base64Data = base64Data;
  attachment.mediaType = mediaType;
  attachment.size = static_cast<int64_t>(*size);
  attachment.path = "attachments/" + chatId + "/" + fileName;
  return planned;
}

Result<void> writeUploads(std::span<const PlannedUpload> uploads) {
  auto writeOne = [](const PlannedUpload& upload) -> Result<void> {
    if (Result<void> written = writeDecoded(upload.fullPath, upload.base64Data); !written) return written;
    if (upload.attachment.kind == "document") {
      // The extracted text is dropped; only whether the document can be read counts here.
      if (Result<std::string> text = documents::extractDocument(upload.fullPath, upload.attachment.name); !text) {
        ::unlink(upload.fullPath.c_str());
        return text.error();
      }
    }
    return {};
  };
  // The first upload is written on this thread, the others beside it. Where
  // no thread can be started, an upload is written when its result is asked
  // for (the deferred policy, which the library falls back to).
  std::vector<std::future<Result<void>>> others;
  for (size_t i = 1; i < uploads.size(); ++i) {
    // std::async copies its arguments, hence std::cref. The references stay valid because every
    // future is waited for below, before the caller's span can go away.
    others.push_back(std::async(std::launch::async | std::launch::deferred, writeOne, std::cref(uploads[i])));
  }
  std::vector<Result<void>> results;
  if (!uploads.empty()) results.push_back(writeOne(uploads.front()));
  // All results are collected before one is judged: otherwise an upload still running could create
  // its file after the clean-up. They stand in upload order, so if the second and third fail, the
  // second's error is returned.
  for (auto& other : others) results.push_back(other.get());

  for (const Result<void>& result : results) {
    if (result) continue;
    for (const PlannedUpload& upload : uploads) ::unlink(upload.fullPath.c_str());
    return result.error();
  }
  return {};
}

Result<Attachment> saveAttachment(const std::string& home, const std::string& chatId, std::string_view name,
                                  const std::string& mediaType, std::string_view base64Data) {
  Result<PlannedUpload> planned = planUpload(home, chatId, name, mediaType, base64Data);
  if (!planned) return planned.error();
  if (Result<void> written = writeUploads({&*planned, 1}); !written) return written.error();
  return planned->attachment;
}

void removeAttachmentFiles(const std::string& home, const std::vector<Attachment>& attachments) {
  for (const Attachment& a : attachments) {
    if (std::optional<std::string> path = storedAttachmentPath(home, a.path)) ::unlink(path->c_str());
  }
}

void removeChatAttachments(const std::string& home, std::string_view chatId) {
  std::optional<std::string> dir = chatAttachmentDir(home, chatId);
  if (!dir) return;
  // With an error_code, remove_all reports file-system errors there instead of throwing.
  std::error_code ignored;
  std::filesystem::remove_all(*dir, ignored);
}

std::optional<std::string> storedAttachmentPath(const std::string& home, std::string_view relativePath) {
  // The tests below look only at the start of the path, so inner ".." elements must be folded
  // first. A name such as "..notes" is still allowed.
  std::string cleaned = base::cleanPath(relativePath);
  // ".." alone escapes as surely as "../x" does.
  if (cleaned.front() == '/' || cleaned == "." || cleaned == ".." || cleaned.rfind("../", 0) == 0) {
    return std::nullopt;
  }
  return base::joinPath(home, cleaned);
}

}  // namespace velmo::chats
