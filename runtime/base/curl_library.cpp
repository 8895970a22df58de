/*
 * Opens the system's libcurl at run time, looks up the functions the runtime needs, initialises
 * the library and hands out a pointer to one shared table. The first outcome is kept for the life
 * of the process, so a failed load is not tried again.
 */
#include "base/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace velmo::base {

namespace {

// The name the build links against (libcurl's ABI since 2006).
constexpr const char* kLibraryName = "libcurl.so.4";

Error loadError(const std::string& cause) {
  return Error("加载网络库失败: " + cause, ErrorKind::Network);
}

// The type is deduced from `out`, so the untyped address from dlsym is cast to the function's
// declared type. False means the library lacks the name.
template <typename Function>
bool find(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(library, name));
  return out != nullptr;
}

Result<const CurlLibrary*> load() {
  // Never closed: the runtime keeps using it to the end.
  void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror() may return null, in which case the library name stands in as the cause.
    const char* cause = ::dlerror();
    return loadError(cause ? cause : kLibraryName);
  }
  // Static, so the pointer returned below stays valid after load() ends.
  static CurlLibrary curl;
  decltype(&::curl_global_init) globalInit = nullptr;
  // The chain stops at the first missing name. The table may then be partly filled, but the error
  // is returned instead of a pointer to it.
  bool found = find(library, "curl_global_init", globalInit) && find(library, "curl_easy_init", curl.easyInit) &&
               find(library, "curl_easy_setopt", curl.easySetopt) &&
               find(library, "curl_easy_getinfo", curl.easyGetinfo) &&
               find(library, "curl_easy_strerror", curl.easyStrerror) &&
               find(library, "curl_easy_cleanup", curl.easyCleanup) &&
               find(library, "curl_multi_init", curl.multiInit) &&
               find(library, "curl_multi_setopt", curl.multiSetopt) &&
               find(library, "curl_multi_add_handle", curl.multiAddHandle) &&
               find(library, "curl_multi_remove_handle", curl.multiRemoveHandle) &&
               find(library, "curl_multi_perform", curl.multiPerform) &&
               find(library, "curl_multi_poll", curl.multiPoll) &&
               find(library, "curl_multi_wakeup", curl.multiWakeup) &&
               find(library, "curl_multi_info_read", curl.multiInfoRead) &&
               find(library, "curl_multi_strerror", curl.multiStrerror) &&
               find(library, "curl_multi_cleanup", curl.multiCleanup) &&
               find(library, "curl_share_init", curl.shareInit) &&
               find(library, "curl_share_setopt", curl.shareSetopt) &&
               find(library, "curl_share_cleanup", curl.shareCleanup) &&
               find(library, "curl_slist_append", curl.slistAppend) &&
               find(library, "curl_slist_free_all", curl.slistFreeAll);
  if (!found) return loadError(std::string(kLibraryName) + " 版本过旧");
  // Runs after the lookups, so easyStrerror is already there to describe a failure.
  if (CURLcode code = globalInit(CURL_GLOBAL_ALL); code != CURLE_OK) return loadError(curl.easyStrerror(code));
  return &curl;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  static std::once_flag once;
  static std::optional<Result<const CurlLibrary*>> outcome;
  // Threads arriving during the first load wait here until `outcome` is filled, so the dereference
  // below never meets an empty optional.
  std::call_once(once, [] { outcome.emplace(load()); });
  return *outcome;
}

}  // namespace velmo::base
