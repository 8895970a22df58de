// SHA-256 over bytes given in pieces, by OpenSSL (which uses the processor's
// SHA instructions where there are any): downloads verify the model files
// they assembled, the engine manager names the engine build its prompt
// states belong to. One object per digest, used by one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velmo::base {

class Sha256 {
 public:
  Sha256();

  void update(std::string_view bytes);
  // The digest of everything given so far as 64 lower-case hex digits. Call
  // once; the object is spent afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace velmo::base
