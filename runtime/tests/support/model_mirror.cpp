/*
 * Starts the mirror script as a child process and talks to it over loopback HTTP. The constructor
 * returns only once the script has printed its port, so every later call has a server to reach.
 * Files are placed straight into the root directory that the script was given, while faults and
 * statistics go through its control addresses. The byte and hash helpers at the end make
 * repeatable content and its checksum.
 */
#include "support/model_mirror.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/http_client.h"

namespace velmo::testing {

ModelMirror::ModelMirror(std::vector<std::string> flags) {
  // The system interpreter starts in a fraction of the time a version
  // manager's shim needs.
  std::vector<std::string> argv{"/usr/bin/python3"};
  if (!std::filesystem::exists(argv[0])) argv = {"/usr/bin/env", "python3"};
  // Port 0 leaves the choice to the system, so mirrors in parallel tests do not collide; the real
  // port is read from the output below.
  for (std::string arg : {std::string(VELMO_TOOLS_DIR) + "/model-mirror/model_mirror.py", std::string("--root"),
                          root_.path(), std::string("--port"), std::string("0")}) {
    argv.push_back(arg);
  }
  argv.insert(argv.end(), flags.begin(), flags.end());
  process_ = std::make_unique<ChildProcess>(argv);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string marker = "listening on ";
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = process_->output();
    // Waits for the line's end too, since the output file may be read in the middle of a write:
    // "listening on 401" could be the start of "listening on 40123".
    if (auto at = out.find(marker); at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = std::stoi(out.substr(at + marker.size()));
      return;
    }
    if (!process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached on an early exit as well as after 20 seconds. The members are already built, so the
  // throw destroys process_, which kills a script that still runs.
  throw std::runtime_error("model mirror did not start: " + process_->errors());
}

void ModelMirror::putFile(const std::string& relativePath, const std::string& content) const {
  std::filesystem::path path = std::filesystem::path(root_.path()) / relativePath;
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the next request.
  std::ofstream(path, std::ios::binary) << content;
}

// ASSERT_* can only return from a void function, and it leaves just this one: the caller goes on
// after a failure unless it checks for it.
void ModelMirror::control(const nlohmann::json& request) const {
  base::HttpClient client;
  base::HttpRequest req;
  req.method = "POST";
  req.url = baseUrl() + "/_control";
  req.body = request.dump();
  auto res = client.fetch(*base::Context::background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->first.status, 200) << res->second;
}

nlohmann::json ModelMirror::stats() const {
  base::HttpClient client;
  base::HttpRequest req;
  req.url = baseUrl() + "/_stats";
  auto res = client.fetch(*base::Context::background(), req);
  // Throws where control() asserts, because this function returns a value.
  if (!res.ok()) throw std::runtime_error(res.error().message());
  return nlohmann::json::parse(res->second);
}

int64_t ModelMirror::bytesSent() const {
  int64_t sent = 0;
  // The named copy must outlive the loop; iterating over a part of the temporary returned by
  // stats() could leave the loop with a dangling reference.
  nlohmann::json all = stats();
  for (const auto& r : all["requests"]) sent += r["sent"].get<int64_t>();
  return sent;
}

std::vector<std::string> ModelMirror::rangesRequested() const {
  std::vector<std::string> ranges;
  nlohmann::json all = stats();
  for (const auto& r : all["requests"]) ranges.push_back(r["range"].get<std::string>());
  return ranges;
}

std::string randomBytes(size_t size, uint32_t seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes with every
  // standard library. A distribution would not promise that.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af". SHA-256 gives 32 bytes, hence 64 digits.
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

}  // namespace velmo::testing
