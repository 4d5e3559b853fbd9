/*
 * Holds for each armed site a queue of statuses and a countdown, and answers a site's ask with the
 * next queued failure or with the site's own status. Arming from text parses into a ParsedArm
 * before the lock is taken and applies it under mutex_, so bad text changes nothing. patterns_ and
 * configs_ are changed together under that lock: a site is in both or in neither. Being armed and
 * being switched on are separate, and a fault needs both. The process's injector also copies its
 * switch into processOn_, which GetInstance tests before it touches the injector.
 */
#include "kolm/runtime/fault_injection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "kolm/platform/log.h"

namespace {

#define KOLM_FAULT_INJECTION_NAME(name) #name,
// The list that makes the enumerators also makes the names, so entry i names the site of value i.
constexpr const char* kSiteNames[] = {KOLM_FAULT_INJECTION_SITES(KOLM_FAULT_INJECTION_NAME)};
#undef KOLM_FAULT_INJECTION_NAME
static_assert(std::size(kSiteNames) == kFaultInjectionNumSites);

// The keys point at the literals above, which live as long as the process.
const std::unordered_map<std::string_view, FaultInjectionSite>& SiteMap() {
  // Made on first use, so another static initializer may look up a site before gSiteMapAtStart is
  // set; never deleted, so lookups during exit still work.
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, FaultInjectionSite>();
    for (int i = 0; i < kFaultInjectionNumSites; i++) {
      m->emplace(kSiteNames[i], static_cast<FaultInjectionSite>(i));
    }
    return m;
  }();
  return *map;
}

// Built before main, so that no site pays for it later.
[[maybe_unused]] const auto& gSiteMapAtStart = SiteMap();

// INVALID_SITE is value 0 and counts as inside the table.
bool IsValidSite(FaultInjectionSite site) { return site >= 0 && site < kFaultInjectionNumSites; }

bool IsValidPolicy(FaultInjectionPolicy policy) {
  return policy == FAULT_INJECTION_TRANSIENT || policy == FAULT_INJECTION_PERMANENT;
}

// Whole text as an unsigned number no greater than max; `base` 0 takes C
// notation. strtoull would accept a sign and wrap it, so digits must lead.
bool ParseNumber(std::string_view text, int base, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;
  }
  // strtoull needs a terminator, which a view into a longer text lacks.
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v > max) {
    return false;
  }
  *out = v;
  return true;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  // The <= yields a last word even at the very end: "A:" gives "A" and "", and an empty text gives
  // one empty word. Empty words are kept, for ParseArm to refuse and ConfigureProcess to skip.
  while (pos <= text.size()) {
    size_t next = text.find_first_of(separators, pos);
    if (next == std::string_view::npos) {
      next = text.size();
    }
    words.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  return words;
}

}  // namespace

KOLMFaultInjector::KOLMFaultInjector() = default;

KOLMFaultInjector::KOLMFaultInjector(ProcessWideTag) : processWide_(true) {}

KOLMFaultInjector::~KOLMFaultInjector() = default;

KOLMFaultInjector* KOLMFaultInjector::GetProcessInjector() {
  // Never destroyed: plain threads may still ask while the process exits.
  static KOLMFaultInjector* const injector = new KOLMFaultInjector(ProcessWideTag{});
  return injector;
}

const char* KOLMFaultInjector::GetSiteStrFromEnum(FaultInjectionSite site) {
  // A value outside the table would index past the array, so it takes the entry of INVALID_SITE.
  return kSiteNames[IsValidSite(site) ? site : INVALID_SITE];
}

FaultInjectionSite KOLMFaultInjector::GetSiteEnumFromStr(std::string_view name) {
  const auto& map = SiteMap();
  auto it = map.find(name);
  return it == map.end() ? INVALID_SITE : it->second;
}

// REQUIRES: mutex_ held, which keeps the two flags in step when several threads switch at once.
// Relaxed stores are enough because the patterns themselves are read under the mutex.
void KOLMFaultInjector::SetEnabledLocked(bool enabled) {
  enabled_.store(enabled, std::memory_order_relaxed);
  if (processWide_) {
    processOn_.store(enabled, std::memory_order_relaxed);
  }
}

void KOLMFaultInjector::SetEnabled(bool enabled) {
  KOLMMutexGuard g(mutex_);
  SetEnabledLocked(enabled);
}

TSK_ReturnStatus KOLMFaultInjector::ParseFrequency(std::string_view frequency, ParsedArm* out) {
  if (frequency == "noinjection") {
    out->disarm = true;
  } else if (frequency == "permanent") {
    out->policy = FAULT_INJECTION_PERMANENT;
  } else if (frequency == "transient") {
    out->policy = FAULT_INJECTION_TRANSIENT;
  } else {
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMFaultInjector::ParseArm(std::string_view text, ParsedArm* out) {
  std::vector<std::string_view> fields = Split(text, ":");
  if (fields.size() < 2 || fields.size() > 4) {
    return TSK_BAD_PARAM;
  }
  // Filled locally and copied out only on success. "BE_READ:transient:0x10:3" becomes status 16,
  // given once after three asks are let through.
  ParsedArm arm;
  const auto& map = SiteMap();
  auto it = map.find(fields[0]);
  // The map is asked directly, since GetSiteEnumFromStr gives INVALID_SITE both for an unknown
  // name and for that very name.
  if (it == map.end()) {
    return TSK_NOT_FOUND;
  }
  arm.site = it->second;
  TSK_ReturnStatus status = ParseFrequency(fields[1], &arm);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t v = 0;
  if (fields.size() > 2) {
    if (!ParseNumber(fields[2], 0, UINT32_MAX, &v)) {
      return TSK_BAD_PARAM;
    }
    arm.status = static_cast<TSK_ReturnStatus>(v);
  }
  if (fields.size() > 3) {
    if (!ParseNumber(fields[3], 10, UINT64_MAX, &arm.countdown)) {
      return TSK_BAD_PARAM;
    }
  }
  *out = arm;
  return TSK_OK;
}

void KOLMFaultInjector::ApplyLocked(const ParsedArm& arm) {
  if (arm.disarm) {
    patterns_.erase(arm.site);
    configs_.erase(arm.site);
    return;
  }
  // A permanent arm repeats this single entry; a transient one starts as {status, TSK_OK}, so the
  // ask after the failure passes.
  std::deque<TSK_ReturnStatus> pattern{arm.status};
  if (arm.policy == FAULT_INJECTION_TRANSIENT) {
    pattern.push_back(TSK_OK);
  }
  patterns_[arm.site] = std::move(pattern);
  configs_[arm.site] = KOLMFaultInjectionConfig{arm.policy, arm.countdown, false, 0};
}

TSK_ReturnStatus KOLMFaultInjector::ConfigureProcess(std::string_view setting) {
  struct Word {
    enum { kOn, kOff, kArm } kind;
    ParsedArm arm;
  };
  std::vector<Word> words;
  for (std::string_view text : Split(setting, " \t,")) {
    if (text.empty()) {
      continue;
    }
    Word w{Word::kArm, {}};
    if (text == "on") {
      w.kind = Word::kOn;
    } else if (text == "off") {
      w.kind = Word::kOff;
    } else {
      TSK_ReturnStatus status = ParseArm(text, &w.arm);
      if (status != TSK_OK) {
        Warning("Fault injection setting '%.*s' refused: %s\n", static_cast<int>(text.size()),
                text.data(), TSK_ReturnStatusToString(status));
        return status;
      }
    }
    words.push_back(w);
  }
  KOLMFaultInjector* injector = GetProcessInjector();
  // One hold of the lock covers the whole setting, so an ask sees none or all of it: with "on
  // BE_READ:permanent" no ask is answered with the injector on and the site still unarmed.
  KOLMMutexGuard g(injector->mutex_);
  for (const Word& w : words) {
    if (w.kind == Word::kArm) {
      injector->ApplyLocked(w.arm);
    } else {
      injector->SetEnabledLocked(w.kind == Word::kOn);
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMFaultInjector::InjectFaultFromString(const std::string& site,
                                                          const std::string& frequency,
                                                          TSK_ReturnStatus status) {
  const auto& map = SiteMap();
  auto it = map.find(site);
  if (it == map.end()) {
    return TSK_NOT_FOUND;
  }
  ParsedArm arm;
  arm.site = it->second;
  arm.status = status;
  TSK_ReturnStatus result = ParseFrequency(frequency, &arm);
  if (result != TSK_OK) {
    return result;
  }
  KOLMMutexGuard g(mutex_);
  ApplyLocked(arm);
  return TSK_OK;
}

void KOLMFaultInjector::SimulateReturnPattern(FaultInjectionSite site, FaultInjectionPolicy policy,
                                              std::deque<TSK_ReturnStatus> pattern) {
  KOLMMutexGuard g(mutex_);
  // An empty pattern is stored too: the site then appears in ListArmed but keeps its own status.
  patterns_[site] = std::move(pattern);
  configs_[site] = KOLMFaultInjectionConfig{policy, 0, false, 0};
}

TSK_ReturnStatus KOLMFaultInjector::Arm(FaultInjectionSite site, FaultInjectionPolicy policy,
                                        TSK_ReturnStatus status, uint64_t countdown) {
  if (!IsValidSite(site) || !IsValidPolicy(policy)) {
    return TSK_BAD_PARAM;
  }
  ParsedArm arm;
  arm.site = site;
  arm.policy = policy;
  arm.status = status;
  arm.countdown = countdown;
  KOLMMutexGuard g(mutex_);
  ApplyLocked(arm);
  return TSK_OK;
}

TSK_ReturnStatus KOLMFaultInjector::ArmFromText(std::string_view text) {
  ParsedArm arm;
  TSK_ReturnStatus status = ParseArm(text, &arm);
  if (status != TSK_OK) {
    return status;
  }
  KOLMMutexGuard g(mutex_);
  ApplyLocked(arm);
  return TSK_OK;
}

bool KOLMFaultInjector::ClearPattern(FaultInjectionSite site) {
  KOLMMutexGuard g(mutex_);
  auto it = patterns_.find(site);
  if (it == patterns_.end()) {
    return true;
  }
  // Read before the erase ends the entry. A used-up transient pattern has turned into TSK_OK
  // entries and is not empty, so it gives false.
  bool wasEmpty = it->second.empty();
  patterns_.erase(it);
  configs_.erase(site);
  return wasEmpty;
}

void KOLMFaultInjector::ClearAll() {
  KOLMMutexGuard g(mutex_);
  patterns_.clear();
  configs_.clear();
}

void KOLMFaultInjector::ConfigCountdown(FaultInjectionSite site, uint64_t hits) {
  KOLMMutexGuard g(mutex_);
  // The count check also keeps configs_[site] below from making an entry for a site without a
  // pattern.
  if (!enabled_.load(std::memory_order_relaxed) || patterns_.count(site) == 0) {
    return;
  }
  KOLMFaultInjectionConfig& config = configs_[site];
  // The pattern goes on from where it stood, and numInjected is kept.
  config.countdown = hits;
  config.hit = false;
}

bool KOLMFaultInjector::CheckFaultHit(FaultInjectionSite site) {
  KOLMMutexGuard g(mutex_);
  auto it = configs_.find(site);
  // True also when the entry reached was TSK_OK and no fault was given.
  return it != configs_.end() && it->second.hit;
}

std::vector<KOLMFaultInjectionSiteState> KOLMFaultInjector::ListArmed() {
  std::vector<KOLMFaultInjectionSiteState> list;
  {
    KOLMMutexGuard g(mutex_);
    for (const auto& [site, pattern] : patterns_) {
      list.push_back(KOLMFaultInjectionSiteState{site, configs_[site], pattern});
    }
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.site < b.site; });
  return list;
}

TSK_ReturnStatus KOLMFaultInjector::GetSimulatedReturnStatus(FaultInjectionSite site,
                                                             TSK_ReturnStatus status) {
  if (!enabled_.load(std::memory_order_relaxed)) {
    return status;
  }
  TSK_ReturnStatus simulated;
  {
    KOLMMutexGuard g(mutex_);
    // Asked again under the lock, since SetEnabled may have run after the first look; once
    // SetEnabled(false) has returned, an ask that gets the lock later injects nothing unless the
    // injector is switched on again.
    if (!enabled_.load(std::memory_order_relaxed)) {
      return status;
    }
    auto it = patterns_.find(site);
    if (it == patterns_.end() || it->second.empty()) {
      return status;
    }
    std::deque<TSK_ReturnStatus>& pattern = it->second;
    KOLMFaultInjectionConfig& config = configs_[site];
    // A let-through ask keeps the site's own status: answering TSK_OK would
    // hide a real failure of the operation.
    if (config.countdown > 0) {
      // With a countdown of 2 the first two asks end here and the third reaches the pattern.
      config.countdown--;
      return status;
    }
    config.hit = true;
    simulated = pattern.front();
    pattern.pop_front();
    // The queue keeps its length. With {F, TSK_OK, G}, permanent gives F, the site's own status, G
    // and then F again; transient puts TSK_OK in each used place, so from the fourth ask on the
    // site passes.
    pattern.push_back(config.policy == FAULT_INJECTION_PERMANENT ? simulated : TSK_OK);
    if (simulated == TSK_OK) {
      // Same reasoning: an OK entry means "no fault this time".
      return status;
    }
    config.numInjected++;
  }
  // Logged after the lock is released, so other sites do not wait for the output; simulated was
  // copied out for this.
  Warning("An injected fault returned to site %s with %s\n", GetSiteStrFromEnum(site),
          TSK_ReturnStatusToString(simulated));
  return simulated;
}
