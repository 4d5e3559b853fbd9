// What a function writes to a stdio stream, as a string.
//
//   const std::string text = CaptureStream([&](FILE* out) { c->LogStats(out, true, false); });
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

template <class Write>
std::string CaptureStream(Write&& write) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  if (out == nullptr) {
    return "<open_memstream failed>";
  }
  write(out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}
