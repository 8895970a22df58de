/*
 * Checks how a request path becomes a response from the embedded, Brotli-compressed assets: which
 * file answers, with what type and headers, and what happens when assets are missing or damaged.
 * The fixture packs four small pages the way the server expects them, and the tests compare the
 * unpacked bodies.
 */
#include "lib/page/asset_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "lib/page/content_security_policy.h"

namespace velmo::shell {
namespace {

std::string compress(const std::string& text) {
  // size goes in as the room available and comes back as the bytes written, which is why out is
  // cut to it afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

class AssetServerTest : public ::testing::Test {
 protected:
  AssetServerTest() {
    for (const auto& [path, content] : std::map<std::string, std::string>{
             {"/index.html", "<!doctype html>page"},
             {"/assets/index-Ab12.js", "console.log(1)"},
             {"/about.html", "about"},
             {"/docs/index.html", "docs"}}) {
      packed_.push_back(compress(content));
      paths_.push_back(path);
    }
    // Runs once both vectors are complete, so no later push_back can move a string that an asset
    // may refer to.
    for (size_t i = 0; i < paths_.size(); ++i) assets_.push_back({paths_[i], packed_[i]});
  }

  std::vector<std::string> paths_, packed_;
  std::vector<EmbeddedAsset> assets_;
};

TEST_F(AssetServerTest, FindsAssetsWithThePathFallbacks) {
  // "/about" finds /about.html and "/docs" finds /docs/index.html. Anything unknown gets the main
  // page with status 200, even a script that no longer exists.
  struct Case {
    const char* request;
    const char* body;
  } cases[] = {
      {"/index.html", "<!doctype html>page"},
      {"/assets/index-Ab12.js", "console.log(1)"},
      {"/about", "about"},
      {"/docs", "docs"},
      {"/docs/", "docs"},
      {"/", "<!doctype html>page"},
      {"", "<!doctype html>page"},
      {"/favicon.png", "<!doctype html>page"},
      {"/assets/index-Old1.js", "<!doctype html>page"},
  };
  for (const auto& c : cases) {
    SchemeResponse response = serveAsset(assets_, c.request);
    EXPECT_EQ(response.status, 200) << c.request;
    EXPECT_EQ(response.body, c.body) << c.request;
  }
}

TEST_F(AssetServerTest, SendsTypeAndSecurityPolicy) {
  SchemeResponse page = serveAsset(assets_, "/");
  EXPECT_EQ(page.mimeType, "text/html; charset=utf-8");
  EXPECT_EQ(serveAsset(assets_, "/assets/index-Ab12.js").mimeType, "text/javascript; charset=utf-8");
  // Looking up a missing header in this map yields an empty string, so the comparison fails with a
  // readable message.
  std::map<std::string, std::string> headers(page.headers.begin(), page.headers.end());
  // Compared in full, so any change to the policy has to be made here as well.
  EXPECT_EQ(headers["Content-Security-Policy"],
            "default-src 'self'; connect-src 'self' http://127.0.0.1:* ipc:; img-src 'self' asset: data: blob:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'");
}

TEST_F(AssetServerTest, ExplainsAMissingInterfaceAndDamagedAssets) {
  // With no assets there is no main page to fall back to, so this is a 404 whose text names the
  // build command.
  SchemeResponse missing = serveAsset({}, "/index.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("npm run build"), std::string::npos);

  // The map sorted the paths, so index 0 holds the data of /about.html. Its content does not
  // matter: half a stream cannot be unpacked, and the server must answer 500 rather than send a
  // partial page.
  std::string damaged = packed_[0].substr(0, packed_[0].size() / 2);
  std::vector<EmbeddedAsset> broken{{"/index.html", damaged}};
  EXPECT_EQ(serveAsset(broken, "/").status, 500);
}

}  // namespace
}  // namespace velmo::shell
