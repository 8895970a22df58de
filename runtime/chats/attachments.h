// Files attached to questions: decoding and storing an upload under
// attachments/<chat ID>/ in the data directory, the rules that keep request
// data from steering a path, and removing what a failed question or a deleted
// chat leaves behind. No shared state; any request thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/attachment_types.h"
#include "base/error.h"
#include "chats/chat_records.h"

namespace velmo::chats {

inline constexpr int64_t kMaxUploadBytes = base::kAttachmentSizeLimit;
inline constexpr int64_t kMaxQuestionUploadBytes = 40 * 1024 * 1024;
inline constexpr size_t kMaxUploadsPerQuestion = 6;

// True for one plain path element: not empty, not "." or "..", without '/',
// '\\' or NUL. Only such chat IDs are ever joined into a file path.
bool isPlainPathSegment(std::string_view text);

// <home>/attachments/<chat ID>, or nullopt for a chat ID that is not a plain
// path segment.
std::optional<std::string> chatAttachmentDir(const std::string& home, std::string_view chatId);

// The last element of a slash-separated name (trailing slashes ignored, an
// empty name counts as "."), white space trimmed.
std::string uploadBaseName(std::string_view name);

// An upload that passed every check that needs no file, with the file it
// goes to; its data is a view the caller keeps alive.
struct PlannedUpload {
  Attachment attachment;  // as it will be recorded
  std::string fullPath;
  std::string_view base64Data;
};

// Checks one upload without writing anything. Errors carry the user's
// message: "附件名称无效", "仅支持 PNG、JPEG、WebP 或 GIF 图片", "暂不支持该文件格式",
// "附件数据无效", "附件不能为空且不能超过 20 MB", "附件路径无效".
base::Result<PlannedUpload> planUpload(const std::string& home, const std::string& chatId, std::string_view name,
                                       const std::string& mediaType, std::string_view base64Data);

// Writes planned uploads, each decoded straight into its file, side by side
// on threads of their own (a question's images are tens of megabytes, and
// each waits for its own fsync); a document must then yield text. All or
// nothing: when one fails, the files written are removed and the first
// failure in the uploads' order is returned (a file-system error or the
// document reader's).
base::Result<void> writeUploads(std::span<const PlannedUpload> uploads);

// planUpload and writeUploads for one upload.
base::Result<Attachment> saveAttachment(const std::string& home, const std::string& chatId, std::string_view name,
                                        const std::string& mediaType, std::string_view base64Data);

// Deletes the stored files of `attachments`, ignoring failures.
void removeAttachmentFiles(const std::string& home, const std::vector<Attachment>& attachments);

// Deletes <home>/attachments/<chat ID> with everything in it, ignoring
// failures; does nothing for a chat ID that is not a plain path segment.
void removeChatAttachments(const std::string& home, std::string_view chatId);

// The full path of a stored attachment, or nullopt when its recorded path is
// absolute or would leave the data directory.
std::optional<std::string> storedAttachmentPath(const std::string& home, std::string_view relativePath);

}  // namespace velmo::chats
