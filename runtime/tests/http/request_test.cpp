/*
 * Checks how Request splits and decodes its target, looks up headers, and bounds what readBody
 * takes from a BodyReader. The body tests use a reader that counts what it hands out, so they can
 * tell an early stop from a late refusal.
 */
#include "http/request.h"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

// Delivers the body in small pieces and counts how much was asked for, to
// show that a body past its limit is not read to its end.
class TrickleBody : public BodyReader {
 public:
  explicit TrickleBody(size_t total) : left_(total) {}
  base::Result<size_t> read(char* buffer, size_t size) override {
    // A call gives at most 1000 bytes, so a body of 5000 takes at least five reads. Once left_ is
    // 0 the result is 0, which marks the end.
    size_t n = std::min({size, left_, size_t{1000}});
    std::fill(buffer, buffer + n, 'x');
    left_ -= n;
    delivered += n;
    return n;
  }
  size_t delivered = 0;

 private:
  size_t left_;
};

std::unique_ptr<Request> makeRequest(std::string target, std::unique_ptr<BodyReader> body = nullptr,
                                     std::optional<uint64_t> length = std::nullopt) {
  auto request = Request::make("POST", target, Headers(), std::move(body), nullptr, length);
  EXPECT_TRUE(request.ok());
  return std::move(*request);
}

TEST(Request, SplitsAndDecodesTheTarget) {
  auto request = makeRequest("/v1/a%20b/c?x=1&name=%E4%BD%A0+ok&flag");
  EXPECT_EQ(request->path(), "/v1/a b/c");
  EXPECT_EQ(request->rawPath(), "/v1/a%20b/c");
  EXPECT_EQ(request->rawQuery(), "x=1&name=%E4%BD%A0+ok&flag");
  EXPECT_EQ(request->queryValue("name"), "你 ok");
  // A key without a value and a missing key both read as empty, so queryValue cannot tell them
  // apart.
  EXPECT_EQ(request->queryValue("flag"), "");
  EXPECT_EQ(request->queryValue("missing"), "");
}

TEST(Request, RefusesTargetsThatAreNotAbsolutePaths) {
  for (const char* target : {"", "v1/health", "http://evil.example/v1/health", "*", "/bad%zz", "/cut%4"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(Request::make("GET", target, Headers()).ok());
  }
}

TEST(Request, HeaderLookupIgnoresCase) {
  Headers headers;
  headers.add("Content-Type", "application/json");
  auto request = Request::make("GET", "/", headers);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ((*request)->header("content-type"), "application/json");
  EXPECT_EQ((*request)->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ((*request)->header("Accept"), "");
}

TEST(Request, ReadsABodyUpToItsLimit) {
  auto exact = makeRequest("/", std::make_unique<TrickleBody>(5000));
  auto body = exact->readBody(5000);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), 5000u);
  EXPECT_FALSE(exact->readBody(5000).ok()) << "a body can be read once";
}

TEST(Request, StopsReadingABodyPastItsLimit) {
  // Without an announced length the reader stops right after the limit.
  auto trickle = std::make_unique<TrickleBody>(1 << 20);
  // The request takes ownership of the reader, so a plain pointer is kept for its counter. It
  // stays valid only as long as that request does.
  TrickleBody* source = trickle.get();
  auto unannounced = makeRequest("/", std::move(trickle));
  auto body = unannounced->readBody(4096);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().is(base::ErrorKind::InvalidArgument));
  // The bound leaves room for the piece that crosses the limit: with full pieces, the fifth read
  // brings the count to 5000, past 4096 but below 6096.
  EXPECT_LT(source->delivered, 4096u + 2000u);

  // An announced length past the limit fails before a byte is read.
  auto announced = std::make_unique<TrickleBody>(1 << 20);
  source = announced.get();
  auto withLength = makeRequest("/", std::move(announced), uint64_t{1} << 20);
  EXPECT_FALSE(withLength->readBody(4096).ok());
  EXPECT_EQ(source->delivered, 0u);
}

TEST(PercentDecode, HandlesEscapesAndRejectsBrokenOnes) {
  // Hex digits count in either case. A plus sign stays as it is here, while queryValue above turns
  // it into a space.
  EXPECT_EQ(percentDecode("a%2Fb%41%e4%bd%a0"), "a/bA你");
  EXPECT_EQ(percentDecode("plus+stays"), "plus+stays");
  EXPECT_EQ(percentDecode("%"), std::nullopt);
  EXPECT_EQ(percentDecode("%4"), std::nullopt);
  EXPECT_EQ(percentDecode("%g0"), std::nullopt);
}

}  // namespace
}  // namespace velmo::http
