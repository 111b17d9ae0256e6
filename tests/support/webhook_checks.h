/*
 * Has Python recompute the signature and the content hash of a webhook body, as a second
 * implementation independent of the C++ one. Both checks write the body and a short script to a
 * temporary folder, run the script through the shell, and read exit status 0 as a match.
 */
#pragma once

#include "support/temp_dir.h"

#include <cstdlib>
#include <string>

namespace dorlix::test {

// The receiver's own check, done by Python's hmac over the raw body.
inline bool python_verifies(const std::string& body, const std::string& signature, const std::string& secret) {
  TempDir dir;
  write_file(dir / "body", body);
  // The signature is compared whole, so it must carry the "sha256=" prefix and lower-case hex
  // digits.
  const std::string script = "import hmac,hashlib,os,sys\n"
                             "b=open(sys.argv[1],'rb').read(); k=os.environb[b'HOOK_SECRET']\n"
                             "sys.exit(0 if 'sha256='+hmac.new(k,b,hashlib.sha256).hexdigest()==sys.argv[2] else 1)\n";
  write_file(dir / "check.py", script);
  ::setenv("HOOK_SECRET", secret.c_str(), 1);
  const std::string command =
      "/usr/bin/python3 '" + (dir / "check.py").string() + "' '" + (dir / "body").string() + "' '" + signature + "'";
  // A script that cannot run or raises an exception also exits non-zero and counts as a mismatch.
  const bool ok = std::system(command.c_str()) == 0;
  ::unsetenv("HOOK_SECRET");
  return ok;
}

// content_sha256 as a receiver computes it from what json reads.
inline bool python_hash_matches(const std::string& body) {
  TempDir dir;
  write_file(dir / "body", body);
  // The hash covers the decoded text as UTF-8, not its JSON spelling, so an escaped letter and the
  // same letter written plainly give one hash.
  write_file(
      dir / "check.py",
      "import json,hashlib,sys\n"
      "p=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "sys.exit(0 if hashlib.sha256(p['transcript_markdown'].encode('utf-8')).hexdigest()==p['content_sha256'] else 1)\n");
  const std::string command =
      "/usr/bin/python3 '" + (dir / "check.py").string() + "' '" + (dir / "body").string() + "'";
  return std::system(command.c_str()) == 0;
}

}  // namespace dorlix::test
