/*
 * Keeps key=value settings in a map guarded by a mutex and fills it from a text file. Loading
 * reads the whole file, parses it into a separate map and moves that in only when no line was
 * refused, so readers see either the old set or the new one. GetInt64 converts the stored text on
 * each call, and one process-wide instance serves KOLMSettings_LoadWorkDir.
 */
#include "kolm/runtime/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "kolm/platform/log.h"

namespace {

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string::npos) {
    return "";
  }
  size_t end = s.find_last_not_of(blanks);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

// text is left alone when the open fails, but a failed read may leave the part read so far in it.
TSK_ReturnStatus KOLMSettings_ReadFile(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return KOLMWrapErrno(errno);
  }
  text->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      close(fd);
      return KOLMWrapErrno(err);
    }
    if (n == 0) {
      break;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return TSK_OK;
}

TSK_ReturnStatus KOLMSettings::LoadFile(const std::string& path) {
  std::string text;
  TSK_ReturnStatus status = KOLMSettings_ReadFile(path, &text);
  if (status != TSK_OK) {
    Warning("SETTINGS: cannot read '%s': %s\n", path.c_str(), TSK_ReturnStatusToString(status));
    return status;
  }
  return LoadText(text, path);
}

TSK_ReturnStatus KOLMSettings::LoadText(const std::string& text, const std::string& origin) {
  std::map<std::string, std::string> parsed;
  std::istringstream lines(text);
  std::string line;
  unsigned lineNo = 0;
  while (std::getline(lines, line)) {
    lineNo++;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') {
      continue;
    }
    // Only the first '=' separates: "a = b=c" gives key "a" and value "b=c". "a=" stores an empty
    // value, while "=b" has no key and is refused.
    size_t eq = t.find('=');
    std::string key = eq == std::string::npos ? "" : Trim(t.substr(0, eq));
    if (key.empty()) {
      // A typo here would silently drop a setting; refuse the whole file.
      Warning("SETTINGS: %s:%u: expected key=value\n", origin.c_str(), lineNo);
      return TSK_BAD_PARAM;
    }
    // A key given twice keeps its last value.
    parsed[key] = Trim(t.substr(eq + 1));
  }
  KOLMMutexGuard g(mutex_);
  // Replaces the whole map, so values put in with Set before the load are lost too.
  values_ = std::move(parsed);
  return TSK_OK;
}

bool KOLMSettings::GetString(const std::string& key, std::string* value) const {
  KOLMMutexGuard g(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    return false;
  }
  *value = it->second;
  return true;
}

std::string KOLMSettings::GetString(const std::string& key, const std::string& fallback) const {
  std::string value;
  return GetString(key, &value) ? value : fallback;
}

bool KOLMSettings::GetInt64(const std::string& key, int64_t* value) const {
  std::string text;
  if (!GetString(key, &text)) {
    return false;
  }
  // strtoll does not reset errno on success, so an old value has to be cleared for overflow to be
  // detected. The end test rejects trailing text: "12x" stops at 'x'.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0') {
    Warning("SETTINGS: %s: '%s' is not an integer\n", key.c_str(), text.c_str());
    return false;
  }
  *value = v;
  return true;
}

void KOLMSettings::Set(const std::string& key, const std::string& value) {
  KOLMMutexGuard g(mutex_);
  values_[key] = value;
}

void KOLMSettings::Remove(const std::string& key) {
  KOLMMutexGuard g(mutex_);
  values_.erase(key);
}

void KOLMSettings::Clear() {
  KOLMMutexGuard g(mutex_);
  values_.clear();
}

KOLMSettings* KOLMSettings_Get() {
  static KOLMSettings* settings = new KOLMSettings();  // never destroyed: used until exit
  return settings;
}

TSK_ReturnStatus KOLMSettings_LoadWorkDir(const std::string& dir) {
  const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + kKOLMSettingsFileName;
  struct stat st;
  // A missing file counts as success and leaves the settings as they are; other stat failures fall
  // through to LoadFile, which tries the open itself and reports its error.
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return TSK_OK;
  }
  const TSK_ReturnStatus status = KOLMSettings_Get()->LoadFile(path);
  if (status == TSK_OK) {
    Log("SETTINGS: loaded '%s'\n", path.c_str());
  }
  return status;
}
