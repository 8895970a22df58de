/*
 * Checks the chat store from both sides: what its methods return from memory, and the bytes they
 * leave in chats.json. Most tests open a store on a temporary file, change it, then compare the
 * file with encodeChatsFile or open a second store on the same path. A counting clock makes
 * activity times exact. The tests on saving put an ObservedWriter in place of the file writer,
 * which can hold a write and keeps a copy of each text written, so the order and the timing of
 * saves can be checked too.
 */
#include "chats/chat_store.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "chats/chat_text.h"
#include "support/temp_dir.h"

namespace velmo::chats {
namespace {

using testing::TempDir;

// The records as nlohmann trees: an encoding independent of the streaming
// writer, against which its bytes are checked.
base::OrderedJson toJson(const Attachment& attachment) {
  // OrderedJson keeps keys in the order they are added, so the order of these lines is the field
  // order the writer's bytes are compared with.
  base::OrderedJson out = base::OrderedJson::object();
  out["name"] = attachment.name;
  out["media_type"] = attachment.mediaType;
  out["size"] = attachment.size;
  out["kind"] = attachment.kind;
  out["path"] = attachment.path;
  return out;
}

// The fields thinking, model, attachments and error are left out when empty; id, role, content and
// created_at are written even then. The error comes before created_at, unlike in the struct.
base::OrderedJson toJson(const Message& message) {
  base::OrderedJson out = base::OrderedJson::object();
  out["id"] = message.id;
  out["role"] = message.role;
  out["content"] = message.content;
  if (!message.thinking.empty()) out["thinking"] = message.thinking;
  if (!message.model.empty()) out["model"] = message.model;
  if (!message.attachments.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const Attachment& a : message.attachments) list.push_back(toJson(a));
    out["attachments"] = std::move(list);
  }
  if (!message.error.empty()) out["error"] = message.error;
  out["created_at"] = message.createdAt;
  return out;
}

base::OrderedJson toJson(const Chat& chat) {
  base::OrderedJson out = base::OrderedJson::object();
  out["id"] = chat.id;
  out["title"] = chat.title;
  out["model"] = chat.model;
  out["created_at"] = chat.createdAt;
  out["updated_at"] = chat.updatedAt;
  // Built even for a chat without messages, which must be written as [] and not left out.
  base::OrderedJson list = base::OrderedJson::array();
  for (const Message& m : chat.messages) list.push_back(toJson(m));
  out["messages"] = std::move(list);
  return out;
}

// Timestamps 2026-01-01T00:00:01Z, …:02Z, … so that activity order is exact.
ChatStore::Clock countingClock() {
  // Copies of the returned function share this counter through the pointer, so the store may copy
  // its clock and still get a new time per call. It is atomic because threads may call it at the
  // same time.
  auto tick = std::make_shared<std::atomic<int>>(0);
  return [tick] {
    int t = ++*tick;
    char buf[32];
    // Tick 75 gives 00:01:15 and tick 3661 gives 01:01:01. The fixed width lets tests compare
    // times as plain strings.
    std::snprintf(buf, sizeof buf, "2026-01-01T%02d:%02d:%02dZ", t / 3600, t / 60 % 60, t % 60);
    return std::string(buf);
  };
}

// A default argument is evaluated at each call, so each store opened without a clock starts again
// at second 1. A failed open is recorded with ADD_FAILURE, because ASSERT macros cannot be used in
// a function that returns a value.
std::unique_ptr<ChatStore> openStore(const std::string& path, ChatStore::Clock clock = countingClock()) {
  auto store = newChatStore(path, std::move(clock));
  if (!store) ADD_FAILURE() << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// A read error comes back as text in angle brackets, so a comparison with the expected bytes fails
// and shows the reason.
std::string readAll(const std::string& path) {
  auto content = base::readFile(path);
  return content ? *content : "<" + content.error().message() + ">";
}

void writeRaw(const std::string& path, const std::string& content) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // a store opens it.
  std::ofstream(path, std::ios::binary) << content;
}

Message userMessage(std::string content, std::vector<Attachment> attachments = {}) {
  Message m;
  // Random, since updateMessage and removeMessage find a message by its id; two messages with
  // equal text must stay distinct.
  m.id = base::randomId();
  m.role = "user";
  m.content = std::move(content);
  m.attachments = std::move(attachments);
  // Set here and not by the store's clock, so building a message does not use up a tick.
  m.createdAt = "2026-01-01T00:00:00Z";
  return m;
}

Message assistantMessage(std::string content) {
  Message m = userMessage(std::move(content));
  m.role = "assistant";
  m.model = "qwen3-4b";
  return m;
}

// ---- Titles and legacy reasoning --------------------------------------------

TEST(ChatText, TitleFromCollapsesWhiteSpaceAndCutsAt24CodePoints) {
  // The cut counts code points, not bytes: 25 Chinese characters lose only the last one and gain
  // the ellipsis, though the 24 that stay take 72 bytes. White space at both ends goes before
  // anything is counted.
  struct Case {
    const char* text;
    const char* title;
  } cases[] = {
      {"   hello    world   ", "hello world"},
      {"\t一个\n\n问题\u3000", "一个 问题"},                                 // U+3000 is white space
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},           // exactly 24: whole
      {"abcdefghijklmnopqrstuvwxyz1234", "abcdefghijklmnopqrstuvwx…"},    // 30: 24 and the ellipsis
      {"一二三四五六七八九十一二三四五六七八九十一二三四五", "一二三四五六七八九十一二三四五六七八九十一二三四…"},
      {"a\u00a0b\u2003c", "a b c"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(titleFrom(c.text), c.title) << c.text;
}

// The first closing tag decides. Without an opening tag before it, everything up to it is
// thinking. With one, the text ahead of the opening tag is joined to the answer: "pre" and " ok"
// give "pre ok". Thinking is trimmed on both sides, the joined answer only at its start, so "def "
// keeps its last space. A tag that is never closed changes nothing.
TEST(ChatText, SplitLegacyThinking) {
  struct Case {
    const char* content;
    bool found;
    const char* thinking;
    const char* answer;
  } cases[] = {
      {"abc</think>  def ", true, "abc", "def "},
      {"pre<think> why </think> ok", true, "why", "pre ok"},
      {"<think>a</think>b", true, "a", "b"},
      {"\u3000<think>\n想一想\u3000</think>\u3000答案", true, "想一想", "答案"},
      {"a</think>b</think>c", true, "a", "b</think>c"},
      {"</think>", true, "", ""},
      {"<think>never closed", false, "", "<think>never closed"},
      {"plain answer", false, "", "plain answer"},
  };
  for (const Case& c : cases) {
    LegacyThinking split = splitLegacyThinking(c.content);
    EXPECT_EQ(split.found, c.found) << c.content;
    EXPECT_EQ(split.thinking, c.thinking) << c.content;
    EXPECT_EQ(split.answer, c.answer) << c.content;
  }
}

TEST(ChatStore, FirstUserMessageTitlesANewChat) {
  // No such files exist on disk; the store keeps the record as given. The space before report.pdf
  // below is there to be trimmed from the title.
  Attachment image{"photo.png", "image/png", 10, "image", "attachments/x/1.png"};
  Attachment document{" report.pdf", "application/pdf", 10, "document", "attachments/x/2.pdf"};
  struct Case {
    const char* name;
    Message message;
    std::string title;
  } cases[] = {
      {"text", userMessage("  两个   词  "), "两个 词"},
      {"image only", userMessage("", {image}), "图片对话"},
      {"blank text and image", userMessage(" \u3000 ", {image}), "图片对话"},
      {"document only", userMessage("", {document}), "report.pdf"},
      {"document after image", userMessage("", {image, document}), "图片对话"},
      {"text wins over document", userMessage("总结一下", {document}), "总结一下"},
      {"assistant does not title", assistantMessage("hello"), "新会话"},
  };
  TempDir dir;
  auto store = openStore(dir.file("chats.json"));
  for (const Case& c : cases) {
    // A new chat for each case, because only a chat that still has the default title takes one
    // from a message.
    Chat chat = *store->create("m");
    ASSERT_TRUE(store->append(chat.id, c.message).ok());
    EXPECT_EQ(store->get(chat.id)->title, c.title) << c.name;
  }
}

TEST(ChatStore, OnlyAChatCalledNewChatTakesATitle) {
  TempDir dir;
  auto store = openStore(dir.file("chats.json"));
  Chat chat = *store->create("m");
  ASSERT_TRUE(store->append(chat.id, userMessage("first question")).ok());
  ASSERT_TRUE(store->append(chat.id, userMessage("second question")).ok());
  // The first question replaced the default title, so the second found another title and left it
  // alone.
  EXPECT_EQ(store->get(chat.id)->title, "first question");

  // A user may name a chat "新会话" by hand; the next question titles it again.
  ASSERT_TRUE(store->rename(chat.id, "  新会话\u3000").ok());
  // The name is trimmed before it is stored, which makes it equal to the default title. The store
  // compares titles and does not remember who set them.
  EXPECT_EQ(store->get(chat.id)->title, "新会话");
  ASSERT_TRUE(store->append(chat.id, userMessage("third")).ok());
  EXPECT_EQ(store->get(chat.id)->title, "third");
}

// ---- Operations -------------------------------------------------------------

TEST(ChatStore, ActivityTimesAndListOrder) {
  TempDir dir;
  auto store = openStore(dir.file("chats.json"));
  Chat a = *store->create("m");  // 00:01
  Chat b = *store->create("m");  // 00:02
  // Both times come from one reading of the clock; two readings would differ by a second here.
  EXPECT_EQ(a.createdAt, a.updatedAt);
  EXPECT_EQ(store->list().front().id, b.id);

  Message question = userMessage("q");
  ASSERT_TRUE(store->append(a.id, question).ok());  // 00:03: a is newest
  EXPECT_EQ(store->list().front().id, a.id);
  EXPECT_EQ(store->get(a.id)->updatedAt, "2026-01-01T00:00:03Z");

  // Renaming and editing a message are not activity.
  ASSERT_TRUE(store->rename(b.id, "renamed").ok());
  // The edited copy keeps its id, by which updateMessage finds the stored message.
  question.content = "edited";
  ASSERT_TRUE(store->updateMessage(a.id, question).ok());
  EXPECT_EQ(store->get(b.id)->updatedAt, "2026-01-01T00:00:02Z");
  EXPECT_EQ(store->get(a.id)->updatedAt, "2026-01-01T00:00:03Z");

  ASSERT_TRUE(store->setModel(b.id, "other").ok());  // 00:04
  std::vector<Chat> listed = store->list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, b.id);
  EXPECT_EQ(listed[0].model, "other");
  // Second 4 also shows that rename and updateMessage did not read the clock: the four ticks went
  // to two creates, one append and this setModel.
  EXPECT_EQ(listed[0].updatedAt, "2026-01-01T00:00:04Z");
  EXPECT_EQ(listed[1].messages.at(0).content, "edited");
}

TEST(ChatStore, UpdateMessageReplacesTheFirstMatchInFull) {
  TempDir dir;
  auto store = openStore(dir.file("chats.json"));
  Chat chat = *store->create("m");
  Message answer = assistantMessage("partial");
  answer.thinking = "hmm";
  ASSERT_TRUE(store->append(chat.id, userMessage("q")).ok());
  ASSERT_TRUE(store->append(chat.id, answer).ok());

  // Starts from the stored answer to keep its id, then empties one field and changes two. The
  // cleared thinking must end up empty and not survive from the old version.
  Message replacement = answer;
  replacement.content = "full answer";
  replacement.thinking.clear();
  replacement.model = "another";
  ASSERT_TRUE(store->updateMessage(chat.id, replacement).ok());
  // Copied, not bound by reference: get() returns a temporary that is gone at the end of the
  // statement.
  const Message stored = store->get(chat.id)->messages.at(1);
  EXPECT_EQ(stored.content, "full answer");
  EXPECT_EQ(stored.thinking, "");
  EXPECT_EQ(stored.model, "another");

  // An unknown id in a chat that exists has its own message, different from the one for a missing
  // chat.
  replacement.id = "no-such-message";
  auto missing = store->updateMessage(chat.id, replacement);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "消息不存在");
}

TEST(ChatStore, EveryOperationOnAMissingChatSaysSo) {
  TempDir dir;
  auto store = openStore(dir.file("chats.json"));
  const std::string id = "000000000000000000000000";
  std::vector<base::Result<void>> results;
  results.push_back(store->append(id, userMessage("q")));
  results.push_back(store->updateMessage(id, userMessage("q")));
  results.push_back(store->rename(id, "t"));
  results.push_back(store->setModel(id, "m"));
  results.push_back(store->deleteChat(id));
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "会话不存在");
  }
  // Kept apart from the list above because its result carries a chat and not void.
  auto regenerate = store->prepareRegenerate(id);
  ASSERT_FALSE(regenerate.ok());
  EXPECT_EQ(regenerate.error().message(), "会话不存在");
  EXPECT_FALSE(store->get(id).has_value());
  // None of the refused operations saved anything, so the file has not even been created.
  EXPECT_FALSE(base::pathExists(dir.file("chats.json")));
}

// The last message must be an answer and the one right before it a question. So "ua" passes, "uau"
// fails because it ends in a question, and "uaa" because two answers stand at the end.
TEST(ChatStore, PrepareRegenerateNeedsAnAnswerAfterAQuestion) {
  struct Case {
    const char* roles;  // u = user, a = assistant
    bool allowed;
  } cases[] = {
      {"", false}, {"u", false}, {"a", false}, {"aa", false},
      {"ua", true}, {"uau", false}, {"uaua", true}, {"uaa", false},
  };
  TempDir dir;
  auto store = openStore(dir.file("chats.json"));
  for (const Case& c : cases) {
    Chat chat = *store->create("m");
    for (const char* r = c.roles; *r; ++r) {
      ASSERT_TRUE(store->append(chat.id, *r == 'u' ? userMessage("q") : assistantMessage("a")).ok());
    }
    Chat before = *store->get(chat.id);
    auto result = store->prepareRegenerate(chat.id);
    EXPECT_EQ(result.ok(), c.allowed) << c.roles;
    Chat after = *store->get(chat.id);
    if (c.allowed) {
      // The returned chat has already lost its last answer and ends in the question to be asked
      // again; the stored chat must have the same length.
      EXPECT_EQ(result->messages.size(), before.messages.size() - 1) << c.roles;
      EXPECT_EQ(result->messages.back().role, "user") << c.roles;
      EXPECT_EQ(after.messages.size(), result->messages.size()) << c.roles;
      // Taking the answer out counts as activity and gets a new tick, while a refusal below leaves
      // the time as it was.
      EXPECT_GT(after.updatedAt, before.updatedAt) << c.roles;
    } else {
      EXPECT_EQ(result.error().message(), "当前没有可重新生成的回复") << c.roles;
      EXPECT_EQ(after.messages.size(), before.messages.size()) << c.roles;
      EXPECT_EQ(after.updatedAt, before.updatedAt) << c.roles;
    }
  }
}

TEST(ChatStore, DeleteRemovesTheChatFromMemoryAndFile) {
  TempDir dir;
  std::string path = dir.file("chats.json");
  auto store = openStore(path);
  Chat keep = *store->create("m");
  Chat gone = *store->create("m");
  ASSERT_TRUE(store->deleteChat(gone.id).ok());
  EXPECT_FALSE(store->get(gone.id).has_value());
  // A second store reads only the file, so it shows that the deletion was saved and not merely
  // made in memory.
  auto reopened = openStore(path);
  EXPECT_TRUE(reopened->get(keep.id).has_value());
  EXPECT_FALSE(reopened->get(gone.id).has_value());
}

// ---- The file ---------------------------------------------------------------

TEST(ChatStore, FileBytesFollowTheStoredFormat) {
  // Chats are inserted as b0 and then a0, but the file lists a0 first: it is ordered by id, not by
  // insertion or activity.
  ChatMap chats;
  Chat& b = chats["b0"];
  b = {"b0", "<b> & c", "m", "2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z", {}};
  // The values follow the struct: id, role, content, thinking, model, attachments, createdAt,
  // error. In the file the error stands before created_at, so this order cannot be read off the
  // expected text.
  Message question = {"q1", "user", "看图", "", "", {{"a.png", "image/png", 12, "image", "attachments/b0/x.png"}},
                      "2026-01-01T00:00:02Z", ""};
  Message answer = {"a1", "assistant", "答", "想", "m", {}, "2026-01-01T00:00:03Z", ""};
  // An answer that failed before its first word: the empty content is still written, the empty
  // thinking is not.
  Message failed = {"a2", "assistant", "", "", "m", {}, "2026-01-01T00:00:04Z", "推理引擎意外退出"};
  b.messages = {question, answer, failed};
  chats["a0"] = {"a0", "新会话", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", {}};

  const std::string expected =
      "{\n"
      "  \"a0\": {\n"
      "    \"id\": \"a0\",\n"
      "    \"title\": \"新会话\",\n"
      "    \"model\": \"m\",\n"
      "    \"created_at\": \"2026-01-01T00:00:00Z\",\n"
      "    \"updated_at\": \"2026-01-01T00:00:00Z\",\n"
      "    \"messages\": []\n"
      "  },\n"
      "  \"b0\": {\n"
      "    \"id\": \"b0\",\n"
      "    \"title\": \"\\u003cb\\u003e \\u0026 c\",\n"
      "    \"model\": \"m\",\n"
      "    \"created_at\": \"2026-01-01T00:00:01Z\",\n"
      "    \"updated_at\": \"2026-01-01T00:00:02Z\",\n"
      "    \"messages\": [\n"
      "      {\n"
      "        \"id\": \"q1\",\n"
      "        \"role\": \"user\",\n"
      "        \"content\": \"看图\",\n"
      "        \"attachments\": [\n"
      "          {\n"
      "            \"name\": \"a.png\",\n"
      "            \"media_type\": \"image/png\",\n"
      "            \"size\": 12,\n"
      "            \"kind\": \"image\",\n"
      "            \"path\": \"attachments/b0/x.png\"\n"
      "          }\n"
      "        ],\n"
      "        \"created_at\": \"2026-01-01T00:00:02Z\"\n"
      "      },\n"
      "      {\n"
      "        \"id\": \"a1\",\n"
      "        \"role\": \"assistant\",\n"
      "        \"content\": \"答\",\n"
      "        \"thinking\": \"想\",\n"
      "        \"model\": \"m\",\n"
      "        \"created_at\": \"2026-01-01T00:00:03Z\"\n"
      "      },\n"
      "      {\n"
      "        \"id\": \"a2\",\n"
      "        \"role\": \"assistant\",\n"
      "        \"content\": \"\",\n"
      "        \"model\": \"m\",\n"
      "        \"error\": \"推理引擎意外退出\",\n"
      "        \"created_at\": \"2026-01-01T00:00:04Z\"\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}";
  EXPECT_EQ(encodeChatsFile(chats), expected);
  EXPECT_EQ(encodeChatsFile({}), "{}");
}

// The direct encoder must agree with the general JSON encoder on every text a
// user or a model can produce, compact (answers) and indented (the file).
TEST(ChatStore, DirectEncodingMatchesTheJsonTree) {
  // Covers quotes and backslashes, control characters, the three HTML characters, the line
  // separators U+2028 and U+2029, a character beyond 16 bits and bytes that are not UTF-8. The
  // empty string makes the optional fields disappear.
  const std::string tricky[] = {"\"quoted\" \\ /", "tab\tnew\nline\r\x01\x1f\x7f", "<&>",
                                "\u2028\u2029", "😀 中文", "bad \xff\xc0 utf8", ""};
  ChatMap chats;
  int n = 0;
  for (const std::string& text : tricky) {
    std::string id = "chat" + std::to_string(n++);
    Chat& chat = chats[id];
    chat = {id, text, text, "2026", "2026", {}};
    // Puts the text in nearly every string field, with a negative size as well. This message has
    // no thinking, model or error; the next one has all three but no attachments, so both branches
    // of each optional field are reached.
    chat.messages.push_back({text, "user", text, "", "", {{text, text, -1, text, text}}, text, ""});
    chat.messages.push_back({"a", "assistant", text, text, text, {}, text, text});
  }
  // Starts as an object, to which chats are added in map order, so its key order agrees with that
  // of encodeChatsFile.
  base::OrderedJson tree = base::OrderedJson::object();
  for (const auto& [id, chat] : chats) {
    tree[id] = toJson(chat);
    std::string compact;
    appendChatJson(compact, chat);
    EXPECT_EQ(compact, base::encodeJson(toJson(chat))) << id;
  }
  EXPECT_EQ(encodeChatsFile(chats), base::encodeJson(tree, 2));
}

// Saves re-encode only the chats that changed; whatever the sequence of
// changes, the file must equal a fresh encoding of everything in memory.
TEST(ChatStore, FileAlwaysMatchesAFreshEncodingOfMemory) {
  TempDir dir;
  std::string path = dir.file("chats.json");
  auto store = openStore(path);
  // Collects the chats from list(), which is sorted by activity, into a map sorted by id, and
  // encodes them all from scratch. It compares whole files, so a stale piece of an unchanged chat
  // would show too.
  auto matches = [&] {
    ChatMap all;
    // The move takes effect inside the assignment, after chat.id has been read for the key.
    for (Chat& chat : store->list()) all[chat.id] = std::move(chat);
    return readAll(path) == encodeChatsFile(all);
  };
  Chat a = *store->create("m");
  Chat b = *store->create("m");
  Chat c = *store->create("m");
  EXPECT_TRUE(matches());
  // Appended empty and filled in later by updateMessage, the way an answer grows while it is
  // generated.
  Message answer = assistantMessage("");
  ASSERT_TRUE(store->append(a.id, userMessage("问题")).ok());
  ASSERT_TRUE(store->append(a.id, answer).ok());
  EXPECT_TRUE(matches());
  answer.content = "部分回答 <b>";
  ASSERT_TRUE(store->updateMessage(a.id, answer).ok());
  EXPECT_TRUE(matches());
  ASSERT_TRUE(store->rename(b.id, "名字").ok());
  ASSERT_TRUE(store->setModel(c.id, "other").ok());
  EXPECT_TRUE(matches());
  ASSERT_TRUE(store->prepareRegenerate(a.id).ok());
  EXPECT_TRUE(matches());
  ASSERT_TRUE(store->deleteChat(b.id).ok());
  EXPECT_TRUE(matches());
  ASSERT_TRUE(store->deleteChat(a.id).ok());
  ASSERT_TRUE(store->deleteChat(c.id).ok());
  // Deleting the last chat leaves a file with an empty object; the file itself is not removed.
  EXPECT_EQ(readAll(path), "{}");

  // A change whose save failed is written by the next save of another chat.
  Chat d = *store->create("m");
  Chat e = *store->create("m");
  // A directory at the name of the temporary file makes the write fail, while chats.json stays as
  // it was.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  EXPECT_FALSE(store->rename(d.id, "失败时改的").ok());
  ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);
  // Changes only e. The file can match memory afterwards only if d was still counted as unsaved
  // after its failed save.
  ASSERT_TRUE(store->rename(e.id, "之后改的").ok());
  EXPECT_TRUE(matches());
  EXPECT_NE(readAll(path).find("失败时改的"), std::string::npos);
}

TEST(ChatStore, SavesWithPrivatePermissionsAndReloadsEverything) {
  TempDir dir;
  // Neither data nor nested exists yet; the first save has to create both, and the mode of the
  // inner one is checked below.
  std::string path = dir.file("data/nested/chats.json");
  auto store = openStore(path);
  Chat chat = *store->create("qwen3-4b");
  Attachment doc{"notes.txt", "text/plain", 5, "document", "attachments/" + chat.id + "/n.txt"};
  ASSERT_TRUE(store->append(chat.id, userMessage("问题 <1>", {doc})).ok());
  Message answer = assistantMessage("回答");
  answer.thinking = "推理";
  ASSERT_TRUE(store->append(chat.id, answer).ok());
  ASSERT_TRUE(store->append(chat.id, userMessage("再问")).ok());
  Message failed = assistantMessage("半截");
  failed.error = "回答已中断：推理引擎意外退出";
  ASSERT_TRUE(store->append(chat.id, failed).ok());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("data/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(base::pathExists(path + ".tmp"));
  std::string bytes = readAll(path);
  // The encoding ends in its closing brace, with no newline after it.
  EXPECT_NE(bytes.back(), '\n');
  EXPECT_NE(bytes.find("\\u003c1\\u003e"), std::string::npos);

  auto reopened = openStore(path);
  std::optional<Chat> loaded = reopened->get(chat.id);
  ASSERT_TRUE(loaded.has_value());
  // Compares the two chats through their JSON, which takes in all fields at once and shows the
  // difference as text.
  EXPECT_EQ(base::encodeJson(toJson(*loaded)), base::encodeJson(toJson(*store->get(chat.id))));
  EXPECT_EQ(loaded->messages.at(3).error, failed.error);
  EXPECT_EQ(readAll(path), bytes);  // loading alone writes nothing
}

TEST(ChatStore, FailedSaveKeepsTheChangeInMemoryUntilTheNextSave) {
  TempDir dir;
  std::string path = dir.file("chats.json");
  auto store = openStore(path);
  Chat chat = *store->create("m");
  // The file as it was after create, to show later that the failed save did not touch it.
  std::string before = readAll(path);

  // Root ignores permission bits, so block the temporary file instead.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  auto failed = store->append(chat.id, userMessage("kept in memory"));
  ASSERT_FALSE(failed.ok());
  // The append reports an error, yet the message and the title it gave remain in memory. Callers
  // must not take a failure to mean that nothing changed.
  EXPECT_EQ(store->get(chat.id)->messages.size(), 1u);
  EXPECT_EQ(store->get(chat.id)->title, "kept in memory");
  EXPECT_EQ(readAll(path), before);

  ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);
  // Changes only the model, but its save also carries the message left over from the failed one.
  ASSERT_TRUE(store->setModel(chat.id, "m2").ok());
  auto reopened = openStore(path);
  Chat loaded = *reopened->get(chat.id);
  ASSERT_EQ(loaded.messages.size(), 1u);
  EXPECT_EQ(loaded.messages[0].content, "kept in memory");
  EXPECT_EQ(loaded.model, "m2");
}

// ---- Loading ----------------------------------------------------------------

TEST(ChatStore, MissingFileIsAnEmptyStoreAndWritesNothing) {
  // A missing file is a fresh start, unlike an empty one, which is refused as broken in the next
  // test.
  TempDir dir;
  auto store = openStore(dir.file("chats.json"));
  EXPECT_TRUE(store->list().empty());
  EXPECT_FALSE(base::pathExists(dir.file("chats.json")));
}

TEST(ChatStore, BrokenFilesRefuseToLoadAndStayUntouched) {
  // The cases go from broken JSON to valid JSON of the wrong shape, level by level down to an
  // attachment's size. That size must be an integer that fits: "12" is a string, 1.5 is a
  // fraction, and 18446744073709551615 is 2^64-1, more than a signed 64-bit number holds.
  struct Case {
    const char* content;
    bool parseError;  // reported as "读取会话失败: …"
  } cases[] = {
      {"", true},
      {"{\"a\": {\"id\": \"a\"", true},
      {"[]", true},
      {"{\"a\": 5}", true},
      {"{\"a\": {\"title\": 5}}", true},
      {"{\"a\": {\"messages\": {}}}", true},
      {"{\"a\": {\"messages\": [{\"role\": [\"user\"]}]}}", true},
      {"{\"a\": {\"messages\": [{\"attachments\": [{\"size\": \"12\"}]}]}}", true},
      {"{\"a\": {\"messages\": [{\"attachments\": [{\"size\": 1.5}]}]}}", true},
      {"{\"a\": {\"messages\": [{\"attachments\": [{\"size\": 18446744073709551615}]}]}}", true},
  };
  TempDir dir;
  std::string path = dir.file("chats.json");
  for (const Case& c : cases) {
    writeRaw(path, c.content);
    // Called directly, because openStore would record the expected refusal as a test failure.
    auto store = newChatStore(path);
    ASSERT_FALSE(store.ok()) << c.content;
    EXPECT_EQ(store.error().message().rfind("读取会话失败: ", 0) == 0, c.parseError)
        << c.content << " -> " << store.error().message();
    // The file must keep its bytes: a store that started empty here would overwrite the user's
    // chats with its first save.
    EXPECT_EQ(readAll(path), c.content);
  }

  // A path that cannot be read at all gives the system's error.
  std::string unreadable = dir.file("is-a-directory");
  // The path exists but cannot be read as a file, so the error comes from reading and lacks the
  // prefix used for parse errors.
  ASSERT_EQ(::mkdir(unreadable.c_str(), 0700), 0);
  auto store = newChatStore(unreadable);
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().message().rfind("读取会话失败", 0), 0u);
}

TEST(ChatStore, LenientAboutNullsMissingAndUnknownFields) {
  TempDir dir;
  std::string path = dir.file("chats.json");
  // A bare null counts as a map without chats, not as a broken file.
  writeRaw(path, "null");
  EXPECT_TRUE(openStore(path)->list().empty());

  // Both records lack model and times, c1 has null for its title and messages, and c2 has null
  // attachments. Null and missing alike load as empty values.
  writeRaw(path, R"({"c1": {"id": "c1", "title": null, "extra": [1, 2], "messages": null},
                     "c2": {"id": "c2", "messages": [{"id": "m", "role": "user", "attachments": null}]}})");
  auto store = openStore(path);
  ASSERT_EQ(store->list().size(), 2u);
  EXPECT_TRUE(store->get("c1")->messages.empty());
  EXPECT_EQ(store->get("c2")->messages.at(0).role, "user");
  // A record written back drops what it does not know and writes [] for no messages.
  ASSERT_TRUE(store->rename("c1", "t").ok());
  // Written from the known fields alone: "extra" is gone, and the null messages of c1 have become
  // [].
  std::string bytes = readAll(path);
  EXPECT_EQ(bytes.find("extra"), std::string::npos);
  EXPECT_NE(bytes.find("\"messages\": []"), std::string::npos);
}

TEST(ChatStore, LegacyInlineReasoningIsSplitAndSavedAtOnce) {
  TempDir dir;
  std::string path = dir.file("chats.json");
  writeRaw(path, R"({"c": {"id": "c", "title": "t", "model": "m", "messages": [
      {"id": "1", "role": "user", "content": "<think>q</think>kept"},
      {"id": "2", "role": "assistant", "content": "<think>a</think>b"},
      {"id": "3", "role": "assistant", "content": "x</think>y", "thinking": "already"},
      {"id": "4", "role": "assistant", "content": "no tags"}]}})");
  auto store = openStore(path);
  // The vector is copied out, since the chat returned by get() lives only until the end of the
  // statement.
  const std::vector<Message> messages = store->get("c")->messages;
  ASSERT_EQ(messages.size(), 4u);
  // The split applies only to assistant messages without thinking of their own. The user's tags
  // stay because a user may write such text, and message 3 stays because it already has its
  // thinking.
  EXPECT_EQ(messages[0].content, "<think>q</think>kept");
  EXPECT_EQ(messages[1].thinking, "a");
  EXPECT_EQ(messages[1].content, "b");
  EXPECT_EQ(messages[2].thinking, "already");
  EXPECT_EQ(messages[2].content, "x</think>y");
  EXPECT_EQ(messages[3].content, "no tags");

  // The file was rewritten in the store's own format with the split applied.
  ChatMap expected;
  expected["c"] = *store->get("c");
  // No change was made through the store, so opening it must have written this.
  EXPECT_EQ(readAll(path), encodeChatsFile(expected));
}

TEST(ChatStore, FileWithoutLegacyReasoningIsNotRewritten) {
  TempDir dir;
  std::string path = dir.file("chats.json");
  // Laid out on one line, unlike the store's own indented format, so even a rewrite with the same
  // data would change the bytes.
  const std::string compact = R"({"c":{"id":"c","messages":[{"id":"1","role":"assistant","content":"ok"}]}})";
  writeRaw(path, compact);
  auto store = openStore(path);
  EXPECT_EQ(store->get("c")->messages.at(0).content, "ok");
  EXPECT_EQ(readAll(path), compact);
}

// ---- Concurrency ------------------------------------------------------------

TEST(ChatStore, ConcurrentChangesToDifferentChatsAllReachTheFile) {
  TempDir dir;
  std::string path = dir.file("chats.json");
  // No counting clock is passed, as times play no part in this test.
  auto store = openStore(path, nullptr);
  constexpr int kChats = 4;
  constexpr int kMessages = 25;
  std::vector<std::string> ids;
  for (int i = 0; i < kChats; ++i) ids.push_back(store->create("m")->id);

  std::vector<std::thread> threads;
  for (int i = 0; i < kChats; ++i) {
    // i is captured by value, because the loop goes on changing it while the threads run; the rest
    // outlives the join below and is shared by reference.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kMessages; ++j) {
        // Each thread appends to its own chat and then lists all of them, so readers and savers
        // overlap the whole time.
        EXPECT_TRUE(store->append(ids[i], userMessage(std::to_string(j))).ok());
        (void)store->list();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  auto reopened = openStore(path);
  for (const std::string& id : ids) {
    std::vector<Message> messages = reopened->get(id)->messages;
    ASSERT_EQ(messages.size(), static_cast<size_t>(kMessages));
    // A chat has a single writing thread, so its messages must stand in the order 0 to 24; the
    // order between chats is left open.
    for (int j = 0; j < kMessages; ++j) EXPECT_EQ(messages[j].content, std::to_string(j));
  }
}

// ---- Saves -------------------------------------------------------------------

// The real atomic write, which a test can hold at its start (a stalled disk)
// and which records every file it writes, in order.
class ObservedWriter {
 public:
  // The returned function points back to this object, which must therefore outlive the store; the
  // tests declare the writer before the store for that reason.
  ChatStore::FileWriter writer() {
    return [this](const std::string& path, std::span<const std::string_view> pieces) {
      {
        std::unique_lock lock(mu_);
        // Counted before the wait, so waitForEntered also sees a write that is being held.
        ++entered_;
        changed_.notify_all();
        // Waiting gives up the mutex, so release() and written() can run while a write is held
        // here.
        changed_.wait(lock, [&] { return !holding_; });
      }
      // Joins the pieces into one string, which is both recorded and written, so the record and
      // the file cannot differ.
      std::string text;
      for (std::string_view piece : pieces) text += piece;
      {
        std::lock_guard lock(mu_);
        // Recorded just before the real write and whether or not that succeeds.
        written_.push_back(text);
      }
      // Done without the mutex, so a slow disk does not block a test that calls written() or
      // hold().
      return base::writeFileAtomic(path, text);
    };
  }

  void hold() {
    // Affects writes that have yet to pass the gate; one that is already past it runs on.
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    // One condition variable serves held writes and waitForEntered alike, so all waiters are woken
    // and each checks its own condition.
    changed_.notify_all();
  }
  // Waits until `count` writes have begun (up to a minute, as a stuck test's guard).
  bool waitForEntered(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_ >= count; });
  }
  std::vector<std::string> written() {
    // Returns a copy made under the lock, which the caller can go through while more writes come
    // in.
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  // Guards holding_, entered_ and written_.
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  // Counts from the start of the object, so writes made while a test sets up are included.
  int entered_ = 0;
  std::vector<std::string> written_;
};

std::unique_ptr<ChatStore> openObservedStore(const std::string& path, ObservedWriter& writer,
                                             ChatStore::SteadyClock steadyClock = nullptr) {
  // The hooks are, in order, the clock for timestamps, the clock that decides when partial saves
  // are due, and the file writer.
  auto store = newChatStore(path, ChatStore::Hooks{countingClock(), std::move(steadyClock), writer.writer()});
  if (!store) ADD_FAILURE() << store.error().message();
  return store ? std::move(*store) : nullptr;
}

TEST(ChatStore, StalledSaveBlocksNeitherReadersNorOtherChanges) {
  TempDir dir;
  std::string path = dir.file("chats.json");
  ObservedWriter writer;
  auto store = openObservedStore(path, writer);
  Chat a = *store->create("m");
  Chat b = *store->create("m");

  writer.hold();
  // launch::async forces a thread of its own. A deferred call would not start before get(), and
  // the wait below would run out.
  auto renaming = std::async(std::launch::async, [&] { return store->rename(a.id, "改名"); });
  // Writes 1 and 2 came from the two creates, so the third is the rename.
  ASSERT_TRUE(writer.waitForEntered(3));  // the rename's save is stuck in the disk

  // Readers see the change at once; another change is made in memory and
  // waits for the disk with its own save.
  EXPECT_EQ(store->get(a.id)->title, "改名");
  // The writer is still held, and only this thread will release it: a reader that waited for the
  // disk would hang the test here.
  EXPECT_EQ(store->list().size(), 2u);
  auto appending = std::async(std::launch::async, [&] { return store->append(b.id, userMessage("问")); });
  // Polled because the change appears in memory at an unknown moment, before its save is done; the
  // loop ends once b has its message.
  auto appended = [&] {
    std::optional<Chat> chat = store->get(b.id);
    return chat && chat->messages.size() == 1;
  };
  while (!appended()) std::this_thread::yield();
  // A wait of zero only asks whether the call is done. It must not be, since append returns after
  // its save, and that save waits behind the held one.
  EXPECT_EQ(appending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  writer.release();
  EXPECT_TRUE(renaming.get().ok());
  EXPECT_TRUE(appending.get().ok());
  ChatMap expected;
  // Both changes have returned by now, so the file must hold everything in memory.
  for (Chat& chat : store->list()) expected[chat.id] = std::move(chat);
  EXPECT_EQ(readAll(path), encodeChatsFile(expected));
}

// Answers, renames, deletes and new chats from many threads: every file
// written holds a state no older than the one written before it.
TEST(ChatStore, SavesNeverGoBackToAnOlderState) {
  TempDir dir;
  std::string path = dir.file("chats.json");
  ObservedWriter writer;
  auto store = openObservedStore(path, writer);
  constexpr int kStreams = 4;
  constexpr int kSteps = 30;
  std::vector<std::string> ids;
  // One chat for each answering thread and a last one to be deleted while they work.
  for (int i = 0; i < kStreams + 1; ++i) ids.push_back(store->create("m")->id);
  const std::string doomed = ids.back();
  // Remembers how many files the five creates wrote. They are dropped later because the first ones
  // lack some of the ids, and at() would throw on them.
  const size_t setUpWrites = writer.written().size();

  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      Message answer = assistantMessage("");
      EXPECT_TRUE(store->append(ids[i], answer).ok());
      for (int step = 1; step <= kSteps; ++step) {
        // The length serves as a version number: step 7 stores seven letters, so a shorter text in
        // a later file means an older state.
        answer.content = std::string(static_cast<size_t>(step), 'x');
        // Every third step is saved at once and the others when due. Step 30 is a multiple of
        // three, so the final answer is sure to reach the file; the last check of the test depends
        // on that, should kSteps change.
        Durability durability = step % 3 == 0 ? Durability::Now : Durability::WhenDue;
        EXPECT_TRUE(store->updateMessage(ids[i], answer, durability).ok());
        if (step % 10 == 0) {
          EXPECT_TRUE(store->rename(ids[i], "第 " + std::to_string(step) + " 步").ok());
        }
      }
    });
  }
  threads.emplace_back([&] {
    // Each create brings another save into the race before the deletion comes.
    for (int step = 0; step < kSteps; ++step) (void)store->create("m");
    EXPECT_TRUE(store->deleteChat(doomed).ok());
  });
  for (std::thread& t : threads) t.join();

  // Per chat: the answer's length never shrinks, and a deleted chat never
  // comes back.
  std::map<std::string, size_t> longest;
  bool deleted = false;
  std::vector<std::string> files = writer.written();
  files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(setUpWrites));
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    base::Result<ChatMap> chats = decodeChatsFile(file);
    ASSERT_TRUE(chats.ok());
    // Checked before the flag is updated: the first file without the chat sets the flag, and from
    // the next file on the chat must stay away.
    if (deleted) {
      EXPECT_FALSE(chats->contains(doomed));
    }
    deleted = deleted || !chats->contains(doomed);
    for (int i = 0; i < kStreams; ++i) {
      const std::vector<Message>& messages = chats->at(ids[i]).messages;
      // Before the thread's first append the chat has no message, which counts as length 0.
      // Afterwards the answer is its only message, so back() is the answer.
      size_t length = messages.empty() ? 0 : messages.back().content.size();
      EXPECT_GE(length, longest[ids[i]]) << "chat " << i << " went back";
      longest[ids[i]] = std::max(longest[ids[i]], length);
    }
  }
  // Without this the check on the deleted chat could pass simply because no file ever lacked it.
  EXPECT_TRUE(deleted);
  // The last text handed to the writer must be the one on disk, so no earlier write landed after
  // it.
  EXPECT_EQ(files.back(), readAll(path));
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(longest[ids[i]], static_cast<size_t>(kSteps));
}

TEST(ChatStore, DurabilityDecidesWhenAChangeIsWritten) {
  TempDir dir;
  std::string path = dir.file("chats.json");
  ObservedWriter writer;
  // A hand-driven clock shared with the store's hook. It stands still until the test adds to it,
  // so whether a save is due does not depend on the speed of the machine.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto store = openObservedStore(path, writer, [now] { return *now; });
  Chat chat = *store->create("m");
  ASSERT_EQ(writer.written().size(), 1u);

  // A question left to the next save is in memory only; the answer's save
  // writes both at once.
  ASSERT_TRUE(store->append(chat.id, userMessage("问题"), Durability::WithNextSave).ok());
  EXPECT_EQ(store->get(chat.id)->messages.size(), 1u);
  // Still only the write from create: WithNextSave changes memory and leaves the disk to a later
  // save.
  EXPECT_EQ(writer.written().size(), 1u);
  Message answer = assistantMessage("");
  // With no durability given, the append is saved at once and takes the waiting question along,
  // hence two messages after a single further write.
  ASSERT_TRUE(store->append(chat.id, answer).ok());
  ASSERT_EQ(writer.written().size(), 2u);
  EXPECT_EQ(decodeChatsFile(readAll(path))->at(chat.id).messages.size(), 2u);

  // Partial answers wait for the interval, counted from the last save.
  const auto interval = partialSaveInterval(readAll(path).size());
  answer.content = "一";
  ASSERT_TRUE(store->updateMessage(chat.id, answer, Durability::WhenDue).ok());
  EXPECT_EQ(store->get(chat.id)->messages.back().content, "一");
  // No time has passed since the last save, so the partial answer waits in memory.
  EXPECT_EQ(writer.written().size(), 2u);
  *now += interval;
  answer.content = "一二";
  ASSERT_TRUE(store->updateMessage(chat.id, answer, Durability::WhenDue).ok());
  // The clock moved by exactly the interval, so a save is due as soon as the interval is reached,
  // not only once it is exceeded. The text left out before never gets a write of its own; the
  // newer one replaces it.
  ASSERT_EQ(writer.written().size(), 3u);
  EXPECT_EQ(decodeChatsFile(readAll(path))->at(chat.id).messages.back().content, "一二");

  // The completed answer is written at once, with the chat's new model.
  answer.content = "一二三";
  answer.model = "answering-model";
  ASSERT_TRUE(store->completeAnswer(chat.id, answer).ok());
  Chat stored = decodeChatsFile(readAll(path))->at(chat.id);
  EXPECT_EQ(stored.messages.back().content, "一二三");
  // The chat was created with model "m"; completing the answer moves it to the model that
  // answered.
  EXPECT_EQ(stored.model, "answering-model");
  EXPECT_GT(stored.updatedAt, chat.updatedAt);

  // An answer that never began is taken out again.
  ASSERT_TRUE(store->removeMessage(chat.id, answer.id).ok());
  // The question remains; only the answer is taken out, and the file shows it at once.
  EXPECT_EQ(decodeChatsFile(readAll(path))->at(chat.id).messages.size(), 1u);
  EXPECT_EQ(store->removeMessage(chat.id, answer.id).error().message(), kMessageNotFound);
}

TEST(ChatStore, PartialSavesWaitLongerForLargerFiles) {
  // The interval grows by 700 ms per MiB and never falls below 300 ms. 400 KiB would give about
  // 273 ms and is raised to 300, 1 MiB gives 700 ms and 20 MiB gives 14 seconds. At 200 MiB it is
  // 140 seconds, so no upper limit applies up to there.
  struct Case {
    size_t bytes;
    std::chrono::milliseconds interval;
  } cases[] = {
      {0, std::chrono::milliseconds(300)},
      {400 << 10, std::chrono::milliseconds(300)},
      {1 << 20, std::chrono::milliseconds(700)},
      {20 << 20, std::chrono::milliseconds(14'000)},
      {size_t{200} << 20, std::chrono::milliseconds(140'000)},
  };
  for (const Case& c : cases) EXPECT_EQ(partialSaveInterval(c.bytes), c.interval) << c.bytes;
}

}  // namespace
}  // namespace velmo::chats
