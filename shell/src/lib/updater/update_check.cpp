/*
 * Builds the address an update check asks, judges the JSON that comes back, and later holds a
 * verified signature's comment against it. readUpdateDescription turns the JSON into an
 * AvailableUpdate only when its version is greater than the running one. checkSignedRelease takes
 * that same update once the signature has been verified, because until then the version is only
 * what the unsigned description claims.
 */
#include "lib/updater/update_check.h"

#include <cctype>
#include <cstdio>
#include <regex>

#include "lib/updater/semantic_version.h"

namespace velmo::shell {

using base::Error;
using base::OrderedJson;
using base::Result;

namespace {

// Keeps letters, digits and "-._~" and writes other bytes as %XX, so "0.1.1+5" becomes
// "0.1.1%2B5"; a bare plus could be read as a space. The loop variable is unsigned because isalnum
// is undefined for negative values.
std::string escapeQueryValue(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contained `from` could not
  // loop forever.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// RFC 3339, as "pub_date" is written ("2026-07-18T10:40:45Z", offsets and
// fractions allowed).
bool isRfc3339(const std::string& text) {
  static const std::regex pattern(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt ]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d))");
  return std::regex_match(text, pattern);
}

// A missing key and a value of another type both give "", so callers need only one check for
// emptiness.
std::string stringField(const OrderedJson& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::string fillUpdateEndpoint(std::string_view endpoint, const UpdateTarget& target) {
  std::string url(endpoint);
  replaceAll(url, "{{target}}", escapeQueryValue(target.target));
  replaceAll(url, "{{arch}}", escapeQueryValue(target.arch));
  replaceAll(url, "{{current_version}}", escapeQueryValue(target.currentVersion));
  return url;
}

Result<std::optional<AvailableUpdate>> readUpdateDescription(std::string_view body, const UpdateTarget& target) {
  auto parsed = base::parseOrderedJson(body);
  if (!parsed || !parsed->is_object()) return Error("更新描述不是有效的 JSON 对象");
  const OrderedJson& description = *parsed;

  std::string versionText = stringField(description, "version");
  auto offered = SemanticVersion::parse(versionText);
  if (!offered) return Error("更新描述的版本号无效：" + versionText);
  auto running = SemanticVersion::parse(target.currentVersion);
  if (!running) return Error("当前版本号无效：" + target.currentVersion);
  // Decided before the other fields are read: a description of the same or an older version is "no
  // update" even if its date or url is unusable.
  if (compare(*offered, *running) <= 0) return std::optional<AvailableUpdate>();

  AvailableUpdate update;
  update.currentVersion = target.currentVersion;
  update.version = versionText;
  update.body = stringField(description, "notes");
  if (auto date = description.find("pub_date"); date != description.end() && !date->is_null()) {
    // A value that is not a string is dumped as JSON only so that the error can show it. A missing
    // or null date is accepted and stays "".
    std::string text = date->is_string() ? date->get<std::string>() : date->dump();
    if (!date->is_string() || !isRfc3339(text)) return Error("invalid value for `pub_date`: " + text);
    update.date = text;
  }

  // Where url and signature are read from: the top level, or, once "platforms" is an object, only
  // the entry for this platform, such as "linux-x86_64". A missing entry is an error and does not
  // fall back to the top level.
  const OrderedJson* source = &description;
  if (auto platforms = description.find("platforms"); platforms != description.end() && platforms->is_object()) {
    auto platform = platforms->find(target.target + "-" + target.arch);
    if (platform == platforms->end() || !platform->is_object()) {
      return Error("更新描述里没有本平台（" + target.target + "-" + target.arch + "）的安装包");
    }
    source = &*platform;
  }
  update.url = stringField(*source, "url");
  if (update.url.empty()) return Error("the `url` field was not set on the updater response");
  update.signature = stringField(*source, "signature");
  if (update.signature.empty()) return Error("the `signature` field was not set on the updater response");
  update.rawJson = description;
  return std::optional<AvailableUpdate>(std::move(update));
}

Result<void> checkSignedRelease(std::string_view trustedComment, const AvailableUpdate& update,
                                const UpdateTarget& target) {
  const std::string offered = "Velmo " + update.version + " " + target.target + "-" + target.arch;
  // An exact match, so from here on update.version is text the signature covers, and the
  // comparison below can rely on it.
  if (trustedComment != offered) {
    return Error("更新包签名中的版本与更新描述不符，已拒绝安装（签名：" + std::string(trustedComment) + "；描述：" +
                 offered + "）");
  }
  auto signedVersion = SemanticVersion::parse(update.version);
  auto running = SemanticVersion::parse(target.currentVersion);
  if (!signedVersion || !running || compare(*signedVersion, *running) <= 0) {
    return Error("更新包的版本 " + update.version + " 不比当前版本 " + target.currentVersion + " 新，已拒绝安装");
  }
  return {};
}

}  // namespace velmo::shell
