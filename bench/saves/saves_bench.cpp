// One periodic save of a long history (1,000 chats of 20 messages, about
// 20 MB of chats.json) through the chat store, against writing and fsyncing
// the same number of bytes with plain file calls, in the same run. Prints
// the medians and save/plain (goal <= 1.5).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "chats/chat_records.h"
#include "chats/chat_store.h"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

constexpr int kChats = 1000;
constexpr int kMessagesPerChat = 20;
constexpr int kRounds = 9;

// Cycles through the five pieces from seed % 5 until the text has at least 620 bytes. Whole pieces
// are added, so no character is cut, and size() counts UTF-8 bytes, three for each Chinese
// character. Quotes, markup and a newline are mixed in to give the JSON encoder characters it must
// treat specially. The seed must not be negative, since it indexes the array.
std::string paragraph(int seed) {
  static const char* pieces[] = {"本地模型回答问题时，", "所有数据都留在这台电脑上。", "Use <b>tags</b> & \"quotes\"; ",
                                 "代码示例：for (int i = 0; i < n; ++i) {}\n", "第二段落，包含一些较长的说明文字。"};
  std::string text;
  for (int i = 0; text.size() < 620; ++i) text += pieces[(seed + i) % 5];
  return text;
}

chats::ChatMap history() {
  chats::ChatMap chats;
  for (int c = 0; c < kChats; ++c) {
    char id[32];
    // Distinct, fixed-width ids: chat 1 gives 7920, written as 1ef0 after twenty zeros. The 24
    // digits and the terminator fit in id.
    std::snprintf(id, sizeof id, "%024x", c * 7919 + 1);
    chats::Chat& chat = chats[id];
    chat = {id, "一个会话标题 " + std::to_string(c), "qwen3.5-4b-q4", "2026-07-18T10:40:45.1234Z",
            "2026-07-18T10:40:45.1234Z", {}};
    for (int m = 0; m < kMessagesPerChat; ++m) {
      // Even messages are questions and odd ones answers, so with 20 messages the last one, number
      // 19, is an answer; main relies on this when it picks the message to grow.
      bool user = m % 2 == 0;
      chat.messages.push_back({std::string(id) + std::to_string(m), user ? "user" : "assistant",
                               paragraph(c + m), user ? "" : paragraph(m).substr(0, 240),
                               user ? "" : "qwen3.5-4b-q4", {}, "2026-07-18T10:40:45.123456789Z", ""});
    }
  }
  return chats;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because it sorts. The list must not be empty; nine rounds give index 4, the true
// middle, while an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool plainWrite(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop continues from what was done.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  // close stands first so that it runs even when fsync failed.
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  std::string path = base::joinPath(dir, "chats.json");
  std::string plainPath = base::joinPath(dir, "plain.bin");

  chats::ChatMap chats = history();
  std::string initial = chats::encodeChatsFile(chats);
  // The file must exist before the store is opened on this path, so that the store starts from the
  // full history.
  if (!base::writeFileAtomic(path, initial).ok()) return 1;
  auto store = chats::newChatStore(path);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  const std::string chatId = chats.begin()->first;
  chats::Message answer = chats.begin()->second.messages.back();

  // The first save of a session encodes every chat; later ones only the changed chat.
  Clock::time_point first = Clock::now();
  if (!(*store)->updateMessage(chatId, answer).ok()) return 1;
  double firstSave = ms(Clock::now() - first);

  std::vector<double> saves, plains, encodes;
  for (int round = 0; round < kRounds; ++round) {
    // Grown before the clock starts, by 15 bytes a round, so each save carries changed content.
    answer.content += "再多一句。";  // a partial answer growing between saves
    Clock::time_point t0 = Clock::now();
    if (!(*store)->updateMessage(chatId, answer).ok()) return 1;
    saves.push_back(ms(Clock::now() - t0));

    // Read back outside both timings, so the plain write gets exactly as many bytes as this
    // round's file holds.
    std::string bytes = *base::readFile(path);
    t0 = Clock::now();
    if (!plainWrite(plainPath, bytes)) return 1;
    plains.push_back(ms(Clock::now() - t0));

    t0 = Clock::now();
    std::string encoded = chats::encodeChatsFile(chats, bytes.size());
    encodes.push_back(ms(Clock::now() - t0));
  }
  double save = median(saves), plain = median(plains);
  std::printf("saves: %d chats x %d messages, chats.json %.1f MB\n", kChats, kMessagesPerChat,
              static_cast<double>(initial.size()) / 1e6);
  std::printf("saves: median of %d: store save %.1f ms, plain write+fsync %.1f ms; first save of a session %.1f ms, "
              "encoding the whole history %.1f ms\n",
              kRounds, save, plain, firstSave, median(encodes));
  std::printf("saves: save/plain = %.2f (goal <= 1.5)\n", save / plain);
  ::unlink(plainPath.c_str());
  // The goal is only printed: a ratio above 1.5 still exits with 0. chats.json stays in the
  // directory.
  return 0;
}
