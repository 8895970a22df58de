#include "lib/picker/attachment_picker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/attachment_types.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/system_errors.h"
#include "base/utf8.h"

namespace velmo::shell {

using base::Error;
using base::Result;

namespace {

// The runtime's limit for one attachment (base/attachment_types.h).
constexpr uint64_t kSizeLimit = base::kAttachmentSizeLimit;

Error tooLarge() { return Error("本地文件不能超过 20 MB"); }

Error readFailed(int err) { return Error("读取本地文件失败：" + base::systemErrorText(err)); }

// At most `limit` bytes of the open file `fd`, which must be a regular file.
Result<std::string> readRegularFile(int fd, uint64_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return readFailed(errno);
  if (!S_ISREG(info.st_mode)) return Error("读取本地文件失败：不是普通文件（文件夹、设备或管道不能作为附件）");
  if (static_cast<uint64_t>(info.st_size) > limit) return tooLarge();
  Result<std::string> content = base::readUpTo(fd, limit);
  if (!content) return Error("读取本地文件失败：" + content.error().message());
  if (content->size() > limit) return tooLarge();  // it grew
  return content;
}

// The picked path may name anything: a device (/dev/zero never ends), a FIFO
// (whose open waits for a writer), a file that grows while it is read. So it
// is opened without waiting, and the descriptor itself is checked and read.
Result<std::string> readPickedFile(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return readFailed(errno);
  Result<std::string> content = readRegularFile(fd, limit);
  ::close(fd);
  return content;
}

}  // namespace

base::OrderedJson PickedLocalFile::toJson() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["name"] = name;
  out["media_type"] = mediaType;
  out["size"] = size;
  out["data"] = data;
  return out;
}

Result<std::optional<PickedLocalFile>> pickLocalAttachmentBlocking(const FileDialog& dialog) {
  auto choice = dialog();
  if (!choice) return choice.error();
  if (!choice->has_value()) return std::optional<PickedLocalFile>();
  const std::string& path = **choice;

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Error("读取文件信息失败：" + base::systemErrorText(errno));
  if (static_cast<uint64_t>(info.st_size) > kSizeLimit) return tooLarge();

  const std::string name = base::baseName(path);
  // Judged as the runtime judges it, which would refuse the upload of a
  // name such as "x.makefile" (Makefile is a whole name only).
  const base::AttachmentType* type = base::attachmentTypeOfName(name);
  if (!type) return Error("暂不支持该文件格式；请选择图片、PDF、Office、文本或代码文件");
  if (!base::isValidUtf8(name)) return Error("无法读取文件名");

  auto content = readPickedFile(path, kSizeLimit);
  if (!content) return content.error();
  PickedLocalFile picked;
  picked.name = name;
  picked.mediaType = std::string(type->mediaType);
  picked.size = content->size();  // the metadata's size, unless the file changed in between
  base::appendBase64(picked.data, *content);
  return std::optional<PickedLocalFile>(std::move(picked));
}

}  // namespace velmo::shell
