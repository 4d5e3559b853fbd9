// One readable log line per decoded 9P2000.X message (several for a
// directory listing), after a prefix chosen by the caller. Only reads the
// descriptor; names that come from clients are escaped (control bytes and
// backslashes as \xHH), byte data is never shown. Thread-safe.
#pragma once

#include <cstddef>

#include "kolm/p9/wire/p9_types.h"

// Size of the line buffer; a longer line is cut to P9_LOG_LINE_SIZE - 1.
constexpr size_t P9_LOG_LINE_SIZE = 512;

// Logs `desc` as "%s\n" of its formatted line. The prefix is printed first
// with no separator added ("PROXY: ", "REPLY:").
void P9Cmd_Log(const P9CmdDesc* desc, const char* prefix);
// The line that P9Cmd_Log writes, into `buf` of `size` bytes (NUL-terminated,
// cut to fit); returns the length written.
size_t P9CmdFormat(const P9CmdDesc* desc, const char* prefix, char* buf, size_t size);
// Copies `src` (at most srcMax bytes, up to its NUL) into `dst` with control
// bytes, DEL and backslash as \xHH; cut to fit `dstSize` with its NUL, never
// inside an escape. Returns dst.
const char* P9EscapeName(const char* src, size_t srcMax, char* dst, size_t dstSize);
