// minisign key pairs and signatures made by Debian's real minisign, in the
// forms the updater receives them: the public key and each signature as
// base64 of the file minisign wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "base/files.h"

namespace velmo::shell::testing {

inline std::string base64Of(const std::string& bytes) {
  std::string out;
  base::appendBase64(out, bytes);
  return out;
}

class SigningKey {
 public:
  // A new key pair in `dir`, named `name`.
  SigningKey(const std::string& dir, const std::string& name)
      : publicPath_(dir + "/" + name + ".pub"), secretPath_(dir + "/" + name + ".key") {
    run("minisign -G -W -f -p '" + publicPath_ + "' -s '" + secretPath_ + "' >/dev/null");
  }

  std::string publicKey() const { return base64Of(base::readFile(publicPath_).value()); }

  // Signs `file` (legacy: the non-prehashed "Ed" form) and returns the signature.
  std::string sign(const std::string& file, bool legacy = false, const std::string& comment = "Velmo 0.1.2") const {
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secretPath_ + "' -m '" + file + "' -x '" + file +
        ".minisig' -t '" + comment + "' >/dev/null");
    return base64Of(base::readFile(file + ".minisig").value());
  }

 private:
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  std::string publicPath_, secretPath_;
};

}  // namespace velmo::shell::testing
