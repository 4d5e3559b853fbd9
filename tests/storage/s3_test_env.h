// The S3 tests' environment: their loopback requests go straight to the
// test servers, whatever proxy the environment names.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace s3test {

inline const bool kNoProxies = [] {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) {
    unsetenv(name);
  }
  return true;
}();

// The S3 server of tests/storage/s3_server.sh, started in a scratch folder.
struct Server {
  std::string endpoint;
  std::string accessKey;
  std::string secretKey;
  // The script's output: why it failed, or why it cannot run here.
  std::string output;
  // It exited 3: the server's programs are missing, the tests skip.
  bool unavailable = false;
};

// Runs `script` start `folder` (the server ends with the process `owner`).
// True when the server is up.
inline bool StartServer(const std::string& script, const std::string& folder, int owner,
                        Server* server) {
  FILE* out =
      popen((script + " start " + folder + " " + std::to_string(owner) + " 2>&1").c_str(), "r");
  if (out == nullptr) {
    server->output = "popen failed";
    return false;
  }
  char line[512];
  while (fgets(line, sizeof(line), out) != nullptr) {
    std::string text(line);
    server->output += text;
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    const std::string name = text.substr(0, eq);
    const std::string value = text.substr(eq + 1);
    if (name == "endpoint") {
      server->endpoint = value;
    } else if (name == "access_key") {
      server->accessKey = value;
    } else if (name == "secret_key") {
      server->secretKey = value;
    }
  }
  const int rc = pclose(out);
  server->unavailable = WIFEXITED(rc) && WEXITSTATUS(rc) == 3;
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

}  // namespace s3test
