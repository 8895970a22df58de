// Build tool: packs every file under a folder (the interface's production
// build) into a C++ source, each file brotli-compressed and named by its
// absolute path ("/index.html", "/assets/index-<hash>.js").
//
// Usage: velmo-embed-assets <folder> <output.cpp>
//
// The output is rewritten only when the folder's content or the output's
// preamble changed (its first line carries a digest of both), so a build
// without interface changes recompiles nothing. A missing folder gives an
// empty table: the shell then answers every request with its "interface not
// built" page.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct InputFile {
  std::string urlPath;
  std::string content;
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<InputFile> collect(const fs::path& root) {
  std::vector<InputFile> files;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files.push_back({"/" + fs::relative(entry.path(), root).generic_string(), readAll(entry.path())});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.urlPath < b.urlPath; });
  return files;
}

// What every output holds after its digest line, before the assets. Part of
// the digest, so that an output made before a change here (the header it
// includes moved) is written again.
constexpr std::string_view kPreamble =
    "// Generated from the interface's production build; do not edit.\n"
    "#include \"lib/page/embedded_assets.h\"\n\nnamespace velmo::shell {\nnamespace {\n";

// FNV-1a over the preamble, names and contents: enough to notice any change
// between builds.
std::string digestOf(const std::vector<InputFile>& files) {
  uint64_t hash = 1469598103934665603ULL;
  auto mix = [&](std::string_view text) {
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    hash = (hash ^ 0xff) * 1099511628211ULL;
  };
  mix(kPreamble);
  for (const auto& file : files) {
    mix(file.urlPath);
    mix(file.content);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string compress(const std::string& input) {
  size_t size = BrotliEncoderMaxCompressedSize(input.size());
  std::string out(size ? size : 16, '\0');
  size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "velmo-embed-assets: brotli failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string cppString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string generate(const std::vector<InputFile>& files, const std::string& digest) {
  std::ostringstream out;
  out << "// velmo-embed-assets " << digest << "\n" << kPreamble;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string packed = compress(files[i].content);
    out << "const unsigned char asset" << i << "[] = {";
    for (size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ",";
    }
    out << "};\n";
  }
  out << "const EmbeddedAsset table[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "  {" << cppString(files[i].urlPath) << ", {reinterpret_cast<const char*>(asset" << i
        << "), sizeof asset" << i << "}},\n";
  }
  out << "  {\"\", {}},\n};\n}  // namespace\n\n"
      << "std::span<const EmbeddedAsset> embeddedAssets() { return {table, " << files.size() << "}; }\n\n"
      << "}  // namespace velmo::shell\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velmo-embed-assets <folder> <output.cpp>\n";
    return 2;
  }
  std::vector<InputFile> files = collect(argv[1]);
  std::string digest = digestOf(files);
  std::string firstLine;
  {
    std::ifstream existing(argv[2]);
    std::getline(existing, firstLine);
  }
  if (firstLine == "// velmo-embed-assets " + digest) return 0;
  std::string temporary = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << generate(files, digest);
    if (!out) {
      std::cerr << "velmo-embed-assets: cannot write " << temporary << "\n";
      return 1;
    }
  }
  fs::rename(temporary, argv[2]);
  return 0;
}
