// velmo-stream-bench FAKE_ENGINE_WRAPPER [DELTAS] [ROUNDS]
//
// Measures, in one run against the same fake engine streaming DELTAS content
// deltas as fast as it can, how long Manager::chat takes to hand every delta
// to its sink, and how long a plain libcurl client takes to read the same
// stream and discard it. Prints the medians and their ratio (Chat / plain).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmo::engine::ChatRequest;
using velmo::engine::Delta;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

double plainRead(const std::string& socketPath, const std::string& body) {
  auto start = Clock::now();
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, "http://localhost/v1/chat/completions");
  curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);  // as the runtime's client reads
  CURLcode code = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) {
    std::fprintf(stderr, "plain read failed: %s\n", curl_easy_strerror(code));
    std::exit(1);
  }
  return millisSince(start);
}

double chatRead(velmo::engine::Manager& manager, const ChatRequest& req, long expected) {
  long deltas = 0;
  auto start = Clock::now();
  auto result = manager.chat(*velmo::base::Context::background(), req,
                             [&](const Delta& d) -> velmo::base::Result<void> {
                               deltas += d.content.empty() ? 0 : 1;
                               return {};
                             });
  double ms = millisSince(start);
  if (!result.ok() || deltas != expected) {
    std::fprintf(stderr, "chat failed after %ld deltas: %s\n", deltas,
                 result.ok() ? "too few deltas" : result.error().message().c_str());
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FAKE_ENGINE_WRAPPER [DELTAS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  long deltas = argc > 2 ? std::atol(argv[2]) : 20000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
  char home[] = "/tmp/velmo-stream-bench-XXXXXX";
  if (!::mkdtemp(home)) return 1;

  auto manager = velmo::engine::Manager::create(argv[1], home);
  ChatRequest req;
  req.modelId = "gemma-3-4b";
  req.modelPath = "/models/bench.gguf";
  req.contextLength = 8192;
  req.messages = {{"user", std::string("bench")}};
  std::string body = velmo::engine::completionRequestBody(req.modelId, req.messages).value();

  // The first call starts the engine; warm both paths up once.
  chatRead(*manager, req, deltas);
  std::string socketPath = manager->socketPath();
  plainRead(socketPath, body);
  std::vector<double> chat, plain;
  for (int i = 0; i < rounds; ++i) {
    plain.push_back(plainRead(socketPath, body));
    chat.push_back(chatRead(*manager, req, deltas));
  }
  (void)manager->close();
  double c = median(chat), p = median(plain);
  double ratio = c / p;
  std::printf("completion  %ld deltas   chat %8.1f ms   plain %8.1f ms   ratio %.3f (goal <= 1.2, %s)\n", deltas, c,
              p, ratio, ratio <= 1.2 ? "ok" : "over goal");
  std::string cleanup = std::string("rm -rf ") + home;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
