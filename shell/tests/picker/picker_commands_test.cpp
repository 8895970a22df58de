#include "lib/picker/picker_commands.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/attachment_types.h"

namespace velmo::shell {
namespace {

// The dialog shows a file when one of the filter's patterns matches its name
// (GTK's patterns are globs, a leading dot matched like any character): it
// must show exactly the names the picker then reads and the runtime stores.
TEST(AttachmentFileFilter, ShowsExactlyTheNamesTheRuntimeAccepts) {
  FileFilter filter = attachmentFileFilter();
  EXPECT_EQ(filter.name, "支持的文件");
  auto shown = [&](const std::string& name) {
    return std::any_of(filter.patterns.begin(), filter.patterns.end(),
                       [&](const std::string& pattern) { return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0; });
  };
  std::vector<std::string> names = {"Makefile", "makefile", "MAKEFILE", "x.makefile", "GNUmakefile", "Dockerfile",
                                    "app.Dockerfile", "pdf", "txt", "README", "notes.", "archive.tar.GZ",
                                    "archive.zip", ".env", "..env", ".gitignore", "photo.JPEG", "a.webp"};
  for (const base::AttachmentType& type : base::attachmentTypes()) {
    names.push_back("a." + std::string(type.key));
    std::string upper(type.key);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    names.push_back(upper);
    names.push_back("A." + upper);
  }
  for (const std::string& name : names) {
    EXPECT_EQ(shown(name), base::attachmentTypeOfName(name) != nullptr) << name;
  }
}

}  // namespace
}  // namespace velmo::shell
