/*
 * Builds the model list from a table compiled into the program and turns its repository, revision
 * and file names into download URLs on one mirror. catalogEntries makes a row in layers: entry
 * sets the display fields, withFiles adds the main file and its origin, and withVision adds the
 * second file that image support needs. builtinCatalog then fills in the URLs and drops the
 * origins, so callers get plain Model values. catalogFromEnvironment does this first and applies
 * the optional override file afterwards, because overrides find models by id in a finished list.
 * No state is kept between calls.
 */
#include "models/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "base/files.h"
#include "base/json.h"

namespace velmo::models {

namespace {

// The LL suffix keeps the arithmetic in 64 bits: 32 * kGiB is 34359738368, too large for a 32-bit
// integer.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// Where one model's files live on the mirror.
struct Origin {
  // Plain pointers are enough because the table fills them with string literals, which live as
  // long as the program. A pointer into a temporary std::string would dangle by the time
  // builtinCatalog reads it.
  const char* repository;  // "<publisher>/<repository>"
  const char* revision;
  const char* remoteFile;
  const char* remoteVisionFile;  // nullptr without image support
};

// Keeps the origin beside its model just until builtinCatalog has made the URLs from it.
struct Entry {
  Model model;
  Origin origin;
};

// Quantization and context length are the same for the whole table and so are set here; a model
// that differs needs a new parameter or an assignment after this call.
Model entry(const char* id, const char* name, const char* provider, const char* parameters,
            const char* tier, const char* recommendation, std::vector<std::string> capabilities,
            const char* source, bool recommended) {
  Model m;
  m.id = id;
  m.name = name;
  m.provider = provider;
  m.parameters = parameters;
  m.quantization = "Q4_K_M";
  m.tier = tier;
  m.recommendation = recommendation;
  m.capabilities = std::move(capabilities);
  m.source = source;
  m.recommended = recommended;
  m.contextLength = 32768;
  return m;
}

// `size` and `sha256` describe the file found at the origin's revision, so the three change
// together. With a new revision but an old size, the range probe in rangeDownloadInfo fails
// because the mirror reports another total.
Entry withFiles(Model m, const char* description, const char* filename, int64_t size,
                const char* sha256, int64_t minMemory, const char* license, Origin origin) {
  m.description = description;
  m.filename = filename;
  m.size = size;
  m.sha256 = sha256;
  m.minMemory = minMemory;
  m.license = license;
  return Entry{std::move(m), origin};
}

// Goes together with a non-null remoteVisionFile in the row's origin. With this call but a null
// remote name, the model would claim image support and have an empty visionUrl; with the name
// alone, it would have a URL but no file name, size or digest.
Entry withVision(Entry e, const char* visionFilename, int64_t visionSize, const char* visionSha256) {
  e.model.supportsImage = true;
  e.model.visionFilename = visionFilename;
  e.model.visionSize = visionSize;
  e.model.visionSha256 = visionSha256;
  return e;
}

// Row order is list order. Ids must stay unique, because applyCatalogOverrides stops at the first
// match and would never reach a second row with the same id.
std::vector<Entry> catalogEntries() {
  std::vector<Entry> entries;
  entries.push_back(withFiles(
      entry("qwen3-1.7b-q4", "Qwen3 1.7B", "Qwen", "1.7B", "lite", "8GB 流畅", {"中文", "聊天", "思考"},
            "ggml-org", true),
      "启动快、占用小，适合日常问答、改写和摘要，是低配置电脑的首选。", "Qwen3-1.7B-Q4_K_M.gguf",
      1282439264, "d2387ca2dbfee2ffabce7120d3770dadca0b293052bc2f0e138fdc940d9bc7b5", 8 * kGiB,
      "Qwen · Apache-2.0",
      {"ggml-org/Qwen3-1.7B-GGUF", "daeb8e2d528a760970442092f6bf1e55c3b659eb", "Qwen3-1.7B-Q4_K_M.gguf",
       nullptr}));
  // The local and remote names of the vision file differ on purpose: several repositories call
  // theirs "mmproj-BF16.gguf", and the model name in the local one keeps those files apart in one
  // directory.
  entries.push_back(withVision(
      withFiles(entry("qwen3.5-4b-q4", "Qwen3.5 4B", "Qwen", "4B", "balanced", "默认推荐",
                      {"中文", "推理", "图片", "代码"}, "Unsloth GGUF", true),
                "速度和回答质量比较均衡，适合学习、办公和轻量代码任务，建议 16GB 内存。",
                "Qwen3.5-4B-Q4_K_M.gguf", 2740937888,
                "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4", 16 * kGiB,
                "Qwen · Apache-2.0",
                {"unsloth/Qwen3.5-4B-GGUF", "e87f176479d0855a907a41277aca2f8ee7a09523",
                 "Qwen3.5-4B-Q4_K_M.gguf", "mmproj-BF16.gguf"}),
      "Qwen3.5-4B-mmproj-BF16.gguf", 675569344,
      "302b92d565080b9cc0281186979ae75a7429ec23d14f6f7607a035539b21f3a6"));
  entries.push_back(withVision(
      withFiles(entry("qwen3.5-9b-q4", "Qwen3.5 9B", "Qwen", "9B", "pro", "质量优先",
                      {"中文", "推理", "图片", "代码"}, "Unsloth GGUF", true),
                "回答更稳、细节更好，适合复杂写作、知识问答与代码分析，建议 24GB 内存。",
                "Qwen3.5-9B-Q4_K_M.gguf", 5680522464,
                "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8", 24 * kGiB,
                "Qwen · Apache-2.0",
                {"unsloth/Qwen3.5-9B-GGUF", "3885219b6810b007914f3a7950a8d1b469d598a5",
                 "Qwen3.5-9B-Q4_K_M.gguf", "mmproj-BF16.gguf"}),
      "Qwen3.5-9B-mmproj-BF16.gguf", 921705024,
      "853698ce7aa6c7ba732478bad280240969ddf7b0fcbf93900046f63903a83383"));
  entries.push_back(withVision(
      withFiles(entry("gemma4-e4b-q4", "Gemma 4 E4B", "Google", "E4B", "pro", "多语言写作",
                      {"多语言", "图片", "写作", "长文本"}, "ggml-org", true),
                "多语言表达和写作能力突出，也能理解图片，适合作为 Qwen 之外的互补选择。",
                "gemma-4-E4B-it-Q4_K_M.gguf", 5335289824,
                "90ce98129eb3e8cc57e62433d500c97c624b1e3af1fcc85dd3b55ad7e0313e9f", 16 * kGiB,
                "Gemma · Apache-2.0",
                {"ggml-org/gemma-4-E4B-it-GGUF", "2714b5519c6c3516b1000e7c5e1eba998dfe1fe8",
                 "gemma-4-E4B-it-Q4_K_M.gguf", "mmproj-gemma-4-E4B-it-Q8_0.gguf"}),
      "gemma-4-E4B-it-mmproj-Q8_0.gguf", 559874528,
      "51d4b7fd825e4569f746b200fccc5332bf914e8ef7cbe447272ce4fec6df3db6"));
  entries.push_back(withFiles(
      entry("deepseek-r1-8b-q4", "DeepSeek-R1 8B", "DeepSeek", "8B", "reasoning", "深度思考",
            {"数学", "推理", "代码"}, "Vondrel GGUF", true),
      "擅长分步推理、数学和代码问题，思考更充分，但通常比同体量模型回答得慢。",
      "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf", 5027783040,
      "e0c2f118fd59f3a16f20d18b0e7f79e960c84bc8c66d94fd71a691e05151d54f", 24 * kGiB, "DeepSeek · MIT",
      {"bartowski/deepseek-ai_DeepSeek-R1-0528-Qwen3-8B-GGUF", "main",
       "deepseek-ai_DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf", nullptr}));
  entries.push_back(withVision(
      withFiles(entry("qwen3.6-27b-q4", "Qwen3.6 27B", "Qwen", "27B", "flagship", "旗舰质量",
                      {"高质量", "推理", "图片", "代码"}, "Unsloth GGUF", true),
                "首发目录中的最高质量档，适合高配置 Apple Silicon 处理复杂任务，建议 32GB 以上内存。",
                "Qwen3.6-27B-Q4_K_M.gguf", 16817244384,
                "5ed60d0af4650a854b1755bd392f9aef4872643dc25a254bc68043fa638392a0", 32 * kGiB,
                "Qwen · Apache-2.0",
                {"unsloth/Qwen3.6-27B-GGUF", "82d411acf4a06cfb8d9b073a5211bf410bfc29bf",
                 "Qwen3.6-27B-Q4_K_M.gguf", "mmproj-BF16.gguf"}),
      "Qwen3.6-27B-mmproj-BF16.gguf", 931146304,
      "05353347512982ee62317b9d8c89372bc815f4b4043580e7ef3ad411ec1a1cd3"));
  // The one row with `recommended` false. It stays so that users who already downloaded the file
  // can go on using it, as its description tells them.
  entries.push_back(withFiles(
      entry("qwen3-4b-q4", "Qwen3 4B", "Qwen", "4B", "legacy", "兼容保留", {"中文", "聊天", "思考"}, "Qwen",
            false),
      "早期版本已下载用户可继续使用；新安装建议选择 Qwen3.5 4B。", "Qwen3-4B-Q4_K_M.gguf", 2497280256,
      "7485fe6f11af29433bc51cab58009521f205840f5b4ae3a32fa7f92e8534fdf5", 16 * kGiB, "Qwen · Apache-2.0",
      {"Qwen/Qwen3-4B-GGUF", "bc640142c66e1fdd12af0bd68f40445458f3869b", "Qwen3-4B-Q4_K_M.gguf",
       nullptr}));
  return entries;
}

// For the first row the result is the mirror followed by "/ggml-org/Qwen3-1.7B-GGUF/resolve/", the
// revision, and "/Qwen3-1.7B-Q4_K_M.gguf?download=true". Nothing is escaped here, so table names
// must already be fit for a URL.
std::string downloadUrl(const std::string& mirror, const Origin& origin, const char* remoteFile) {
  return mirror + "/" + origin.repository + "/resolve/" + origin.revision + "/" + remoteFile +
         "?download=true";
}

// Upper-case digits are refused because checkDigest compares digests as plain strings, where "AB"
// and "ab" differ.
bool isSha256Hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Error overrideError(const std::string& detail) {
  return base::Error("测试模型目录无效: " + detail, base::ErrorKind::InvalidArgument);
}

// Reads one optional field of an override entry into `target`.
template <typename T>
base::Result<void> readField(const base::Json& fields, const char* key, T& target, const std::string& id) {
  // An absent key keeps the built-in value, which is what lets an override name any subset of
  // fields. A key that is present with a null value is an error, as it is neither an integer nor a
  // string.
  auto it = fields.find(key);
  if (it == fields.end()) return {};
  // The target's type picks the check: int64_t means a byte count, and any other type is treated
  // as a digest. A field holding free text would therefore need a branch of its own.
  if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer() || it->template get<int64_t>() < 0) {
      return overrideError(id + "." + key + " 应为非负整数");
    }
    target = it->template get<int64_t>();
  } else {
    if (!it->is_string() || !isSha256Hex(it->template get<std::string>())) {
      return overrideError(id + "." + key + " 应为 64 位小写十六进制");
    }
    target = it->template get<std::string>();
  }
  return {};
}

}  // namespace

std::vector<Model> builtinCatalog(const std::string& mirror) {
  // Strips all trailing slashes, since downloadUrl adds its own: "host//" and "host" give the same
  // URLs.
  std::string base = mirror;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<Model> catalog;
  // The rows are built for this call alone, so the loop may write to them and then move the models
  // out.
  for (Entry& e : catalogEntries()) {
    e.model.downloadUrl = downloadUrl(base, e.origin, e.origin.remoteFile);
    if (e.origin.remoteVisionFile) {
      e.model.visionUrl = downloadUrl(base, e.origin, e.origin.remoteVisionFile);
    }
    catalog.push_back(std::move(e.model));
  }
  return catalog;
}

base::Result<void> applyCatalogOverrides(std::vector<Model>& catalog, const std::string& jsonText) {
  auto parsed = base::parseJson(jsonText);
  if (!parsed) return overrideError(parsed.error().message());
  if (!parsed->is_object()) return overrideError("应为 JSON 对象");
  // Changes go to a copy that replaces `catalog` only after the last entry has passed. If the
  // first model is valid and the second is unknown, the first one's new size is discarded too.
  std::vector<Model> updated = catalog;
  for (auto entry = parsed->begin(); entry != parsed->end(); ++entry) {
    const std::string id = entry.key();
    const base::Json& fields = entry.value();
    auto model = std::find_if(updated.begin(), updated.end(), [&](const Model& m) { return m.id == id; });
    if (model == updated.end()) return overrideError("未知模型 " + id);
    if (!fields.is_object()) return overrideError(id + " 应为 JSON 对象");
    // The braces run all four reads, in this order, before the loop looks at the first result.
    // With several bad fields the error names the first in this order, not the first in the JSON
    // text.
    for (auto r : {readField(fields, "size", model->size, id), readField(fields, "sha256", model->sha256, id),
                   readField(fields, "vision_size", model->visionSize, id),
                   readField(fields, "vision_sha256", model->visionSha256, id)}) {
      if (!r) return r;
    }
  }
  catalog = std::move(updated);
  return {};
}

base::Result<std::vector<Model>> catalogFromEnvironment() {
  // An empty variable counts as unset, here and for the override path below, so exporting it with
  // no value still gives the default mirror.
  const char* mirror = std::getenv("VELMO_MODEL_MIRROR");
  std::vector<Model> catalog = builtinCatalog(mirror && *mirror ? mirror : kDefaultModelMirror);
  const char* overridePath = std::getenv("VELMO_TEST_CATALOG");
  if (!overridePath || !*overridePath) return catalog;
  // Once an override file is named, failing to read or apply it fails the whole call; the built-in
  // sizes and digests are not used as a fallback.
  auto text = base::readFile(overridePath);
  if (!text) return text.error();
  if (auto applied = applyCatalogOverrides(catalog, *text); !applied) return applied.error();
  return catalog;
}

}  // namespace velmo::models
