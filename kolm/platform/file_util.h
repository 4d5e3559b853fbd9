// File helpers of the base library: directory creation and numbered rotation
// of a file's older copies. Stateless; safe from any thread, but two callers
// rotating the same path at once race on the renames.
#pragma once

// Creates one directory (not its parents) with mode 0755. Returns 0, or the
// errno of the failure (EEXIST when it is already there).
int File_CreateDirectory(const char* path);

// Shifts the older copies of `path` by one (path.1 is the newest) and renames
// `path` to path.1, so that at most `keepOld` copies remain; with `keepOld` 0
// the file is removed. Names are renamed, never opened, so a link among them
// is moved rather than followed. Copies beyond `keepOld` left by an earlier
// setting are not touched. Returns 0 (also when `path` does not exist), or the
// errno of the first step that failed; the later steps are not tried.
int File_Rotate(const char* path, unsigned keepOld);
