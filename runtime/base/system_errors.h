// Chinese wording for the operating system's error numbers. Users read these
// inside messages such as "保存附件失败: 写入 … 失败: 磁盘空间不足"; the C
// library would give English text. Numbers without a wording here keep the
// system's own text, marked with the number.
#pragma once

#include <string>

namespace velmo::base {

std::string systemErrorText(int errnum);

}  // namespace velmo::base
