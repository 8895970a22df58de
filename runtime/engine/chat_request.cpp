#include "engine/chat_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/json_writer.h"

namespace velmo::engine {

namespace {

base::Error imageReadError() { return base::Error("读取会话图片失败"); }

// Closes the file when done with it.
struct OpenFile {
  // A failed open leaves fd at -1, which the user of the struct must check. O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

// The file's bytes as base64, appended to `out` while reading it in pieces
// of whole base64 quanta.
base::Result<void> appendFileBase64(std::string& out, const std::string& path) {
  OpenFile file(path);
  if (file.fd < 0) return imageReadError();
  constexpr size_t kPiece = 3 << 20;  // a multiple of 3: no padding inside
  std::string piece(kPiece, '\0');
  size_t filled = 0;
  for (;;) {
    ssize_t n = ::read(file.fd, piece.data() + filled, kPiece - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return imageReadError();
    filled += static_cast<size_t>(n);
    // A short read does not mean the end of the file. Encoding a piece whose size is not a
    // multiple of 3 would put padding in the middle of the data, so reading goes on until the
    // piece is full or read returns 0.
    if (n > 0 && filled < kPiece) continue;
    base::appendBase64(out, std::string_view(piece.data(), filled));
    // Only this last piece can carry padding. A file of 3 MiB and 1 byte yields one full piece,
    // then a single byte encoded as four characters.
    if (n == 0) return {};
    filled = 0;
  }
}

// About the size of the body, images included, so that it is allocated
// once: growing a string of a few hundred MB would hold two copies at once.
size_t expectedBodySize(const std::vector<Message>& messages) {
  size_t size = 512;
  for (const Message& message : messages) {
    size += 64;
    if (const auto* text = std::get_if<std::string>(&message.content)) {
      size += text->size() + text->size() / 8;
      continue;
    }
    for (const ContentPart& part : std::get<std::vector<ContentPart>>(message.content)) {
      size += 96 + part.text.size() + part.text.size() / 8;
      if (!part.imageUrl) continue;
      size += part.imageUrl->url.size() + part.imageUrl->mediaType.size();
      struct stat st {};
      if (!part.imageUrl->filePath.empty() && ::stat(part.imageUrl->filePath.c_str(), &st) == 0) {
        size += (static_cast<size_t>(st.st_size) + 2) / 3 * 4;
      }
    }
  }
  return size;
}

base::Result<void> writePart(base::JsonWriter& w, const ContentPart& part) {
  w.beginObject();
  if (part.imageUrl) {
    const ImageUrl& image = *part.imageUrl;
    w.key("image_url");
    w.beginObject();
    w.key("url");
    if (image.filePath.empty()) {
      w.string(image.url);
    } else {
      w.beginString("data:" + image.mediaType + ";base64,");
      if (base::Result<void> encoded = appendFileBase64(w.out(), image.filePath); !encoded) return encoded;
      w.endString();
    }
    w.endObject();
  }
  if (!part.text.empty()) w.field("text", part.text);
  w.field("type", part.type);
  w.endObject();
  return {};
}

base::Result<void> writeMessage(base::JsonWriter& w, const Message& message) {
  w.beginObject();
  w.key("content");
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    w.string(*text);
  } else {
    w.beginArray();
    for (const ContentPart& part : std::get<std::vector<ContentPart>>(message.content)) {
      if (base::Result<void> written = writePart(w, part); !written) return written;
    }
    w.endArray();
  }
  w.field("role", message.role);
  w.endObject();
  return {};
}

}  // namespace

base::Result<std::string> completionRequestBody(const std::string& modelId, const std::vector<Message>& messages) {
  std::string body;
  body.reserve(expectedBodySize(messages));
  base::JsonWriter w(body, -1, 0, base::JsonEscaping::Plain);
  w.beginObject();
  // Qwen3.5 models answer directly; their template skips thinking on request.
  if (base::lowerAscii(modelId).rfind("qwen3.5-", 0) == 0) {
    w.key("chat_template_kwargs");
    w.beginObject();
    w.key("enable_thinking");
    w.literal("false");
    w.endObject();
  }
  w.field("max_tokens", int64_t{kMaxAnswerTokens});
  w.key("messages");
  w.beginArray();
  for (const Message& message : messages) {
    if (base::Result<void> written = writeMessage(w, message); !written) return written.error();
  }
  w.endArray();
  w.field("model", modelId);
  // llama-server's report of how much of the prompt it found cached and how
  // much it read, sent before the first piece, so that it is known also for
  // an answer stopped early.
  w.key("return_progress");
  w.literal("true");
  w.key("stream");
  w.literal("true");
  w.key("temperature");
  w.literal("0.6");
  w.key("top_p");
  w.literal("0.95");
  w.endObject();
  return body;
}

}  // namespace velmo::engine
