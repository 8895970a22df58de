// What clients can hold of the runtime: with the common limit of 1,024
// descriptors, idle keep-alive connections and bodies that stop arriving
// never lock a new client out, and the threads they took are given back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/raw_connection.h"
#include "support/runtime_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "vm_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string authorized(const std::string& requestLine, const std::string& more = "") {
  return requestLine + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n" + more + "\r\n";
}

int threadCount(pid_t pid) {
  auto status = base::readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  size_t at = status->find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status->c_str() + at + 9);
}

// This test process holds more than a thousand sockets itself.
bool raiseOwnDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(RuntimeConnections, IdleAndStalledClientsNeverLockANewClientOut) {
  ASSERT_TRUE(raiseOwnDescriptorLimit(4096));
  RuntimeOptions options;
  options.token = kToken;
  options.maxOpenFiles = 1024;
  RuntimeProcess runtime(options);
  ASSERT_TRUE(runtime.waitReady());
  const pid_t pid = runtime.process().pid();
  const int threadsBefore = threadCount(pid);

  std::vector<std::unique_ptr<RawConnection>> held;
  // Idle keep-alive connections: each asks once and keeps its connection.
  for (int i = 0; i < 1100; ++i) {
    held.push_back(std::make_unique<RawConnection>(runtime.port()));
    ASSERT_TRUE(held.back()->send(authorized("GET /v1/health"))) << i;
  }
  // Bodies that stop arriving, each on a request that is being served.
  const std::string settings = "{\"context_length\":8192}";
  for (int i = 0; i < 50; ++i) {
    held.push_back(std::make_unique<RawConnection>(runtime.port()));
    std::string head = authorized("PUT /v1/settings", "Content-Length: " + std::to_string(settings.size()) + "\r\n");
    ASSERT_TRUE(held.back()->send(head + settings.substr(0, 5))) << i;
  }

  RawConnection newcomer(runtime.port());
  ASSERT_TRUE(newcomer.send(authorized("GET /v1/health")));
  auto answer = newcomer.readResponse(20s);
  ASSERT_TRUE(answer) << "a new client was locked out";
  EXPECT_EQ(answer->status, 200);

  held.clear();
  newcomer.close();
  int threads = threadCount(pid);
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       threads > threadsBefore + 2 && std::chrono::steady_clock::now() < deadline; threads = threadCount(pid)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(threads, threadsBefore + 2) << "before: " << threadsBefore;
  EXPECT_TRUE(runtime.process().running());
}

}  // namespace
}  // namespace velmo::testing
