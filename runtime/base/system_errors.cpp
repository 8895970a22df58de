/*
 * Turns an errno value into text for users: a fixed wording where the table has one, otherwise a
 * fallback built from the number and the C library's own message.
 */
#include "base/system_errors.h"

#include <cerrno>
#include <cstring>

namespace velmo::base {

namespace {

const char* chineseText(int errnum) {
  switch (errnum) {
    case ENOENT: return "文件或目录不存在";
    case EACCES:
    case EPERM: return "没有访问权限";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出磁盘配额";
    case EROFS: return "磁盘只读，无法写入";
    case EISDIR: return "这是一个目录";
    case ENOTDIR: return "路径中的一项不是目录";
    case EEXIST: return "文件已存在";
    case ENOTEMPTY: return "目录不为空";
    case ENAMETOOLONG: return "文件名过长";
    case ELOOP: return "符号链接层数过多";
    case EMFILE:
    case ENFILE: return "打开的文件过多";
    case EIO: return "磁盘读写错误";
    case EFBIG: return "文件过大";
    case ENOMEM: return "内存不足";
    case EBUSY: return "文件正被占用";
    case ETXTBSY: return "程序文件正被写入";
    case ENOEXEC: return "不是可执行的程序";
    case EXDEV: return "不能跨磁盘移动";
    case EINVAL: return "参数无效";
    // Null sends systemErrorText to its fallback, so giving another number a wording takes just a
    // new case here.
    default: return nullptr;
  }
}

}  // namespace

std::string systemErrorText(int errnum) {
  if (const char* text = chineseText(errnum)) return text;
  return "系统错误 " + std::to_string(errnum) + " (" + std::strerror(errnum) + ")";
}

}  // namespace velmo::base
