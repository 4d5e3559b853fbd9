// KOLMSettings: named string settings loaded from a "key=value" file, the
// stand-in for the host configuration store. One process-wide instance
// (KOLMSettings_Get) is filled by the process; tests may fill their own.
// Thread-safe (KOLM locks), usable from fibers and plain threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

class KOLMSettings {
 public:
  KOLMSettings() = default;
  KOLMSettings(const KOLMSettings&) = delete;
  KOLMSettings& operator=(const KOLMSettings&) = delete;

  // Replaces every setting by those of the file. Format: one "key=value" per
  // line, blanks around key and value dropped; empty lines and lines starting
  // with '#' are skipped; a later line wins over an earlier one with the same
  // key. A line without '=' or with an empty key fails the whole load with
  // TSK_BAD_PARAM and leaves the settings as they were; an unreadable file
  // gives its wrapped errno (TSK_NOT_FOUND when it does not exist).
  TSK_ReturnStatus LoadFile(const std::string& path);
  // Parses `text` as LoadFile does; `origin` names it in warnings.
  TSK_ReturnStatus LoadText(const std::string& text, const std::string& origin);

  // False when the key is not set (`value` untouched).
  bool GetString(const std::string& key, std::string* value) const;
  std::string GetString(const std::string& key, const std::string& fallback) const;
  // False when the key is not set or its value is not a whole decimal integer
  // of 64 bits (a warning says which).
  bool GetInt64(const std::string& key, int64_t* value) const;

  void Set(const std::string& key, const std::string& value);
  void Remove(const std::string& key);
  void Clear();

 private:
  mutable KOLMMutex mutex_;
  std::map<std::string, std::string> values_;
};

// The process-wide settings, empty until the process loads or sets them.
KOLMSettings* KOLMSettings_Get();

// The process settings file of a work directory.
inline constexpr const char* kKOLMSettingsFileName = "kolm.settings";

// Loads `dir`/kolm.settings ("." for an empty `dir`) into the process
// settings when the file exists; TSK_OK without one. A malformed file
// (its line logged) or an unreadable one fails and changes nothing.
TSK_ReturnStatus KOLMSettings_LoadWorkDir(const std::string& dir);

// Reads a whole (small) settings file into `text`; the wrapped errno on failure
// (TSK_NOT_FOUND when it does not exist). Logs nothing.
TSK_ReturnStatus KOLMSettings_ReadFile(const std::string& path, std::string* text);
