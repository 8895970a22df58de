/*
 * Runs HTTP requests on libcurl, blocking the calling thread in stream() until the transfer ends,
 * fails or is stopped. stream() makes an easy and a multi handle for one request and drives them
 * in a loop; from inside that loop libcurl calls onHeaderData and onBodyData, which fill a
 * Transfer on stream()'s stack and call the caller's handlers. The loop reads the same Transfer to
 * judge timeouts and stops. Requests of one client share connections, DNS results and TLS sessions
 * through a handle that share() sets up once. fetch() is stream() with a handler that collects the
 * body.
 */
#include "base/http_client.h"

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/curl_library.h"

namespace velmo::base {

namespace {

// What users read after "网络请求失败: " for the failures a download or the
// local engine meets; rarer codes keep libcurl's own text.
std::string transferErrorText(const CurlLibrary& curl, CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "无法解析服务器地址，请检查网络连接";
    case CURLE_COULDNT_CONNECT: return "无法连接服务器";
    case CURLE_OPERATION_TIMEDOUT: return "连接超时";
    case CURLE_SSL_CONNECT_ERROR: return "安全连接失败";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return "服务器证书无效";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return "网络连接中断";
    case CURLE_PARTIAL_FILE: return "数据未传输完整";
    case CURLE_GOT_NOTHING: return "服务器没有返回数据";
    case CURLE_TOO_MANY_REDIRECTS: return "重定向次数过多";
    case CURLE_OUT_OF_MEMORY: return "内存不足";
    default: return curl.easyStrerror(code);
  }
}

// The casts matter: isspace is undefined for a negative char, which a byte above 0x7F can be. Text
// of nothing but spaces gives "".
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
  const HttpHandlers* handlers = nullptr;
  HttpResponseHead head;
  bool headDelivered = false;
  bool stoppedByHandler = false;
  // Copied from the request; stopped() turns it into the deadline lingerUntil, which the loop in
  // stream() checks.
  std::chrono::milliseconds linger{0};
  std::chrono::steady_clock::time_point lingerUntil{};
  size_t lingered = 0;  // body bytes dropped after the stop
  // Moved on by header lines and body pieces alike; stallTimeout is measured from here.
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();

  // A handler said stop. True when the transfer may still run to the end of
  // the body for a while, to keep its connection.
  bool stopped() {
    stoppedByHandler = true;
    lingerUntil = std::chrono::steady_clock::now() + linger;
    return linger.count() > 0;
  }

  // Header lines arrive one by one; a new status line (after a redirect or a
  // 100 Continue) starts a fresh head.
  void headerLine(std::string_view line) {
    // "HTTP/1.1 404 Not Found" gives statusLine "404 Not Found" and status 404, as atol stops at
    // the space. The reset keeps headers of a redirect answer out of the final head.
    if (line.rfind("HTTP/", 0) == 0) {
      head = HttpResponseHead{};
      size_t sp = line.find(' ');
      head.statusLine = sp == std::string_view::npos ? "" : trimmed(line.substr(sp + 1));
      head.status = std::atol(head.statusLine.c_str());
      return;
    }
    size_t colon = line.find(':');
    // The blank line that ends a head has no colon and is dropped here.
    if (colon == std::string_view::npos) return;
    std::string name = lowerAscii(line.substr(0, colon));
    std::string value = trimmed(line.substr(colon + 1));
    if (name == "content-length") {
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      // The number must fill the whole value: "1234" is taken, "12, 12" or "-1" is not. The text
      // goes into headers either way.
      if (end && *end == '\0' && n >= 0) head.contentLength = n;
    }
    head.headers[name] = value;
  }

  bool deliverHead() {
    if (headDelivered) return true;
    // Set before the call, so onHead runs at most once per transfer, whether the first body piece
    // or the end of stream() gets here first.
    headDelivered = true;
    if (handlers->onHead && !handlers->onHead(head)) {
      // A stop from onHead does not go through stopped(): the transfer is aborted at once, even
      // when lingerAfterStop is set.
      stoppedByHandler = true;
      return false;
    }
    return true;
  }
};

size_t onHeaderData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  // The data is not NUL-terminated, so its length has to come from libcurl's arguments.
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->headerLine(line);
  t->lastByte = std::chrono::steady_clock::now();
  // Any other value than the full length makes libcurl abort the transfer.
  return len;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  t->lastByte = std::chrono::steady_clock::now();
  // After a stop the handler is not called again; the bytes are only counted. A total of 65536
  // still passes, one byte more aborts. The piece at which the handler stopped is not in the
  // count.
  if (t->stoppedByHandler) {
    constexpr size_t kMaxLingerBytes = 64 * 1024;
    t->lingered += len;
    return t->lingered <= kMaxLingerBytes ? len : CURL_WRITEFUNC_ERROR;
  }
  // The head waits for the first body piece because an earlier one may belong to a 100 Continue or
  // a redirect, which headerLine() then replaces.
  if (!t->deliverHead()) return CURL_WRITEFUNC_ERROR;
  if (len > 0 && t->handlers->onBody && !t->handlers->onBody(std::string_view(data, len))) {
    // Returning len keeps the transfer running so that the rest of the body can drain; the error
    // value ends it with a libcurl code that stream() ignores after a stop.
    return t->stopped() ? len : CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

std::string HttpResponseHead::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// Lives on the heap because libcurl keeps its address as the callbacks' user pointer. It has one
// mutex per kind of shared data, so a DNS lookup does not wait for the connection cache. The
// access mode is ignored: readers exclude each other too.
struct HttpClient::Shared {
  std::once_flag created;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(options), shared_(new Shared) {}

// Made with the first request, as libcurl is loaded then.
CURLSH* HttpClient::share(const CurlLibrary& curl) {
  // Threads that arrive during the first call wait here until the handle is fully set up, so none
  // can use it before its lock callbacks are in place.
  std::call_once(shared_->created, [&] {
    CURLSH* sh = curl.shareInit();
    curl.shareSetopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl.shareSetopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl.shareSetopt(sh, CURLSHOPT_USERDATA, shared_);
    curl.shareSetopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl.shareSetopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.shareSetopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    shared_->share = sh;
  });
  return shared_->share;
}

HttpClient::~HttpClient() {
  // A share handle exists only if the library was loaded, so the result is used unchecked. No
  // stream() may still be running on this client, as its easy handle refers to the share.
  if (shared_->share) (*curlLibrary())->shareCleanup(shared_->share);
  delete shared_;
}

Result<HttpResponseHead> HttpClient::stream(const Context& ctx, const HttpRequest& request,
                                            const HttpHandlers& handlers) {
  // A context that has already ended fails here, before libcurl is loaded or a handle made.
  if (auto err = ctx.err()) return *err;
  Result<const CurlLibrary*> loaded = curlLibrary();
  if (!loaded) return loaded.error();
  const CurlLibrary& curl = **loaded;
  CURLSH* sharedHandle = share(curl);
  CURL* easy = curl.easyInit();
  CURLM* multi = curl.multiInit();
  if (!easy || !multi) {
    if (easy) curl.easyCleanup(easy);
    if (multi) curl.multiCleanup(multi);
    return Error("初始化网络请求失败", ErrorKind::Network);
  }
  Transfer transfer;
  transfer.handlers = &handlers;
  transfer.linger = request.lingerAfterStop;

  curl_slist* headerList = nullptr;
  for (const auto& [name, value] : request.headers) {
    headerList = curl.slistAppend(headerList, (name + ": " + value).c_str());
  }
  curl.easySetopt(easy, CURLOPT_URL, request.url.c_str());
  if (!request.unixSocketPath.empty()) {
    curl.easySetopt(easy, CURLOPT_UNIX_SOCKET_PATH, request.unixSocketPath.c_str());
  }
  curl.easySetopt(easy, CURLOPT_SHARE, sharedHandle);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with many
  // threads.
  curl.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(easy, CURLOPT_HTTPHEADER, headerList);
  curl.easySetopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderData);
  curl.easySetopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl.easySetopt(easy, CURLOPT_WRITEFUNCTION, &onBodyData);
  curl.easySetopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl.easySetopt(easy, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  curl.easySetopt(easy, CURLOPT_MAXREDIRS, 10L);
  if (options_.noProxy) curl.easySetopt(easy, CURLOPT_PROXY, "");  // "" overrides the environment
  curl.easySetopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
  if (options_.connectTimeout.count() > 0) {
    curl.easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  }
  if (options_.maxConnectionsPerHost > 0) {
    curl.multiSetopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options_.maxConnectionsPerHost);
  }
  if (options_.maxIdleConnections > 0) {
    curl.easySetopt(easy, CURLOPT_MAXCONNECTS, options_.maxIdleConnections);
  }
  if (options_.idleConnectionTimeout.count() > 0) {
    curl.easySetopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleConnectionTimeout.count()));
  }
  // NOBODY tells libcurl not to wait for a body after a HEAD answer. CUSTOMREQUEST changes just
  // the method word; POSTFIELDS below makes the request carry a body, even an empty one.
  if (request.method == "GET") {
    curl.easySetopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl.easySetopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl.easySetopt(easy, CURLOPT_POST, 1L);
    } else {
      curl.easySetopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // libcurl keeps this pointer without copying, so request.body must stay unchanged until
    // stream() returns. The explicit size lets a body contain NUL bytes.
    curl.easySetopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl.easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl.multiAddHandle(multi, easy);

  // Wakes the poll below as soon as the context ends. Removed before the
  // multi handle is freed: a context ending after that must not reach it.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  // If the context has ended by now, the callback runs right here, and the wake-up stays pending,
  // so the first poll returns at once.
  wake.emplace(ctx.token(), std::function<void()>([&curl, multi] { curl.multiWakeup(multi); }));

  auto started = std::chrono::steady_clock::now();
  std::optional<Error> failure;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl.multiPerform(multi, &running);
    if (mc != CURLM_OK) {
      failure = Error(std::string("网络请求失败: ") + curl.multiStrerror(mc), ErrorKind::Network);
      break;
    }
    // The multi handle holds one transfer, so zero running means it is finished. This comes before
    // the context check: a transfer that completed successfully is returned even if the context
    // ended meanwhile.
    if (running == 0) {
      int queued = 0;
      if (CURLMsg* msg = curl.multiInfoRead(multi, &queued); msg && msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
      }
      break;
    }
    if (auto err = ctx.err()) {
      failure = *err;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    // Leaves failure unset, so running out of linger time still counts as success.
    if (transfer.stoppedByHandler && now >= transfer.lingerUntil) break;  // the body did not end in time
    // Status 0 means no status line yet. The time runs from the start of the loop, so connecting
    // and sending the request count too.
    if (!transfer.head.status && options_.responseHeaderTimeout.count() > 0 &&
        now - started > options_.responseHeaderTimeout) {
      failure = Error("网络请求失败: 等待响应超时", ErrorKind::Network);
      break;
    }
    if (transfer.head.status && options_.stallTimeout.count() > 0 &&
        now - transfer.lastByte > options_.stallTimeout) {
      failure = Error("网络请求失败: 连接停滞", ErrorKind::Network);
      break;
    }
    // The cap lets the timeouts above be checked about five times a second on a silent connection.
    // While lingering the wait shrinks to the time left: 50 ms left waits 50, and under 1 ms is
    // raised to 1 so the loop does not spin.
    int waitMs = 200;
    if (transfer.stoppedByHandler) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.lingerUntil - now).count();
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 1, 200));
    }
    curl.multiPoll(multi, nullptr, 0, waitMs, nullptr);
  }

  wake.reset();  // waits for a wake-up that is running right now
  long status = 0;
  curl.easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl.multiRemoveHandle(multi, easy);
  curl.easyCleanup(easy);
  curl.multiCleanup(multi);
  // libcurl does not copy the header list, so it is freed after the easy handle that uses it.
  curl.slistFreeAll(headerList);

  // The order decides the result: a failure found by the loop beats a handler's stop, and a stop
  // beats the libcurl code, which is a write error when a callback aborted.
  if (failure) return *failure;
  if (transfer.stoppedByHandler) return transfer.head;
  if (code != CURLE_OK) {
    // A transfer that broke while the context was ending reports the context's error, not a
    // network one.
    if (auto err = ctx.err()) return *err;
    return Error("网络请求失败: " + transferErrorText(curl, code), ErrorKind::Network);
  }
  // A response without a body still has a head to deliver.
  if (!transfer.deliverHead()) return transfer.head;
  return transfer.head;
}

Result<std::pair<HttpResponseHead, std::string>> HttpClient::fetch(const Context& ctx,
                                                                   const HttpRequest& request,
                                                                   size_t maxBody) {
  std::string body;
  bool tooLong = false;
  HttpHandlers handlers;
  handlers.onBody = [&](std::string_view piece) {
    // Checked before appending, so body never grows past maxBody. With maxBody 10 and 8 bytes
    // held, a piece of 2 fits and a piece of 3 is dropped whole.
    if (body.size() + piece.size() > maxBody) {
      tooLong = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto head = stream(ctx, request, handlers);
  if (!head) return head.error();
  // stream() reports a handler's stop as success, so without this flag a truncated body would be
  // returned as complete.
  if (tooLong) return Error("网络请求失败: 响应过大", ErrorKind::Network);
  return std::make_pair(std::move(head.value()), std::move(body));
}

}  // namespace velmo::base
