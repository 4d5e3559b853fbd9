// The S3 tests' environment: their loopback requests go straight to the
// test servers, whatever proxy the environment names.
#pragma once

#include <cstdlib>

namespace s3test {

inline const bool kNoProxies = [] {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) {
    unsetenv(name);
  }
  return true;
}();

}  // namespace s3test
