// The bundle's portable engine offloading to a GPU through its Vulkan
// backend. The GPU here is Mesa's software driver (lavapipe), a Vulkan
// device of type CPU that ggml skips unless GGML_VK_VISIBLE_DEVICES names
// it; the tests set that variable for the runtime they start, as a user
// never would. Answers are greedy (top-k 1, llama-server's own setting), so
// the text depends only on the arithmetic, which the GPU must do as the CPU
// does. The tiny model never ends an answer by itself, and lavapipe is slow:
// each answer is stopped once it is long enough to compare.
#include <cstdlib>
#include <chrono>
#include <regex>
#include <thread>

#include "chats_fixture.h"
#include "support/real_engine.h"

namespace velmo::testing {
namespace {

using nlohmann::json;

constexpr char kModel[] = "qwen3.5-4b-q4";  // answers without thinking
constexpr char kQuestion[] = "你好，请介绍一下你自己。";
constexpr char kMakeLavapipeVisible[] = "GGML_VK_VISIBLE_DEVICES";
constexpr size_t kComparedBytes = 300;

struct EngineRun {
  std::string device;    // health's engine_device
  int64_t memoryMib = 0;  // health's engine_device_memory_mib
  std::string answer;    // the answer's first kComparedBytes
  std::string log;       // this runtime's engine.log
};

class VulkanAnswer : public ChatsRuntime {
 protected:
  void SetUp() override {
    portable_ = portableEngine();
    if (!portable_) GTEST_SKIP() << "the portable engine is not built (scripts/build-engine --portable)";
    native_ = realEngine();
  }

  // One runtime on `engine` with `env`, one question; the device is read
  // before and checked after (the answer must not change what health says).
  EngineRun answerWith(const std::string& engine, std::map<std::string, std::optional<std::string>> env,
                 const std::string& settings = "") {
    TempDir home;
    EXPECT_TRUE(base::ensureDir(home.file("models"), 0700).ok());
    EXPECT_EQ(::symlink(portable_->model.c_str(), home.file(std::string("models/") + kVisionModelFile).c_str()), 0);
    if (!settings.empty()) {
      EXPECT_TRUE(base::writeFileAtomic(home.file("settings.json"), settings).ok());
    }
    env["LLAMA_ARG_TOP_K"] = "1";
    env["LLAMA_ARG_LOG_VERBOSITY"] = "4";  // the backends' device lines and "offloaded N/M layers"
    env["LP_NUM_THREADS"] = "2";  // lavapipe's threads, one per core otherwise: the other tests run beside it
    RuntimeOptions options;
    options.home = home.path();
    options.token = kChatsToken;
    options.llamaServer = engine;
    options.env = env;
    runtime_ = std::make_unique<RuntimeProcess>(options);
    EXPECT_TRUE(runtime_->waitReady(30)) << runtime_->process().errors();

    EngineRun run;
    // The runtime lists the engine's devices in the background; health
    // names the device once that is done.
    json health;
    for (int i = 0; i < 600; ++i) {
      health = json::parse(request("GET", "/v1/health").body);
      if (!health.value("engine_device", "").empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.device = health.value("engine_device", "");
    run.memoryMib = health.value("engine_device_memory_mib", int64_t{-1});
    EXPECT_EQ(request("PUT", "/v1/settings", R"({"context_length":8192})").status, 200);
    std::string id = createChat(kModel);
    std::string streamed;
    ask(id, kQuestion, [&](const json& line) {
      if (line["type"] == "message") streamed += line["content"].get<std::string>();
      return streamed.size() < kComparedBytes;
    }, kModel);
    EXPECT_EQ(request("POST", "/v1/chats/" + id + "/stop").status, 200);
    EXPECT_GE(streamed.size(), kComparedBytes);
    run.answer = streamed.substr(0, kComparedBytes);
    EXPECT_EQ(json::parse(request("GET", "/v1/health").body).value("engine_device", ""), run.device);
    TearDown();
    runtime_.reset();
    auto log = base::readFile(home.file("logs/engine.log"));
    run.log = log.ok() ? *log : "";
    return run;
  }

  std::optional<RealEngine> portable_;
  std::optional<RealEngine> native_;
};

// "load_tensors: offloaded 3/3 layers to GPU" -> {3, 3}; {-1, -1} when absent.
std::pair<int, int> offloaded(const std::string& log) {
  std::smatch match;
  static const std::regex kOffloaded(R"(offloaded (\d+)/(\d+) layers to GPU)");
  if (!std::regex_search(log, match, kOffloaded)) return {-1, -1};
  return {std::stoi(match[1]), std::stoi(match[2])};
}

TEST_F(VulkanAnswer, TheGpuAnswersAsTheCpuDoesAndTheRuntimeSaysWhichItUses) {
  EngineRun gpu = answerWith(portable_->server, {{kMakeLavapipeVisible, "0"}});
  EXPECT_NE(gpu.device.find("llvmpipe"), std::string::npos) << gpu.device;
  EXPECT_GT(gpu.memoryMib, 0);
  auto [layers, of] = offloaded(gpu.log);
  EXPECT_GT(layers, 0) << gpu.log;
  EXPECT_EQ(layers, of) << "every layer fits in the device's memory";
  EXPECT_NE(gpu.log.find("llvmpipe"), std::string::npos) << "the driver shows in the log";

  // The same engine when no driver is visible (here: lavapipe not named),
  // and the CPU engine the other tests use.
  EngineRun cpu = answerWith(portable_->server, {{kMakeLavapipeVisible, std::nullopt}});
  EXPECT_EQ(cpu.device, "CPU");
  EXPECT_EQ(cpu.memoryMib, 0);
  EXPECT_LE(offloaded(cpu.log).first, 0) << cpu.log;
  EXPECT_EQ(gpu.answer, cpu.answer);
  if (native_) {
    EngineRun native = answerWith(native_->server, {});
    EXPECT_EQ(native.device, "CPU");
    EXPECT_EQ(native.answer, gpu.answer);
  }
}

TEST_F(VulkanAnswer, CpuOnlyKeepsTheDriverOutOfTheEngine) {
  EngineRun cpuOnly = answerWith(portable_->server, {{kMakeLavapipeVisible, "0"}},
                           R"({"context_length":8192,"device":"cpu"})");
  EXPECT_EQ(cpuOnly.device, "CPU");
  EXPECT_LE(offloaded(cpuOnly.log).first, 0) << cpuOnly.log;
  // The Vulkan backend loads, is shown no driver and finds no device.
  EXPECT_EQ(cpuOnly.log.find("llvmpipe"), std::string::npos) << cpuOnly.log;
}

// No Vulkan driver installed at all (the loader finds none): the engine
// starts and answers on the CPU.
TEST_F(VulkanAnswer, WithoutAnyDriverTheEngineAnswersOnTheCpu) {
  EngineRun none = answerWith(portable_->server, {{kMakeLavapipeVisible, "0"}, {"VK_DRIVER_FILES", "/nonexistent.json"}});
  EXPECT_EQ(none.device, "CPU");
  EXPECT_LE(offloaded(none.log).first, 0) << none.log;
}

}  // namespace
}  // namespace velmo::testing
