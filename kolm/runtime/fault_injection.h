// KOLMFaultInjector: named sites at which tests make code paths fail with a
// simulated status. Off unless switched on; the process-wide injector is
// reached through GetInstance(), which costs one relaxed load while off.
// Thread-safe: sites may ask from fibers of every manager and plain threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

// Every site in value order; the name of a site is its enumerator's text.
#define KOLM_FAULT_INJECTION_SITES(X)      \
  X(INVALID_SITE)                          \
  X(GETPWD)                                \
  X(GETPWDBLOCK)                           \
  X(SHARDCONFIG)                           \
  X(BE_READ)                               \
  X(BE_WRITE)                              \
  X(BE_SUBMIT)                             \
  X(READ_CORRUPTION)                       \
  X(BTREE_CACHE_GET)                       \
  X(BTREE_NODE_ALLOC)                      \
  X(CLEANUP_RELEASE)                       \
  X(RELEASE_CACHE)                         \
  X(PLOG_WRITEBACK)                        \
  X(LLOG_GROUP_AGGREGATION)                \
  X(GROW_REF_TXN_START_FORMAT)             \
  X(GROW_REF_TXN_START_TRUNCATE)           \
  X(GROW_DATA_PAYLOAD)                     \
  X(GETSIZE_LAYERED_BE)                    \
  X(GET_REFCOUNT_CHUNK)                    \
  X(ALLOC_META_GET_REF)                    \
  X(ALLOC_META_GET_FREE_HEAD)              \
  X(ALLOCDATA_GETHEADER_FAILURE)           \
  X(FREEDATA_GETHEADER_FAILURE)            \
  X(FIND_ROOTMCS_FAILURE)                  \
  X(FORMAT_FAILURE_LAST_STEP)              \
  X(GETBMPSUM_FINDCHUNK_FAIL)              \
  X(GETBMPSUM_GETBLKCACHE_FAIL)            \
  X(ALLOC_DATA_GETCHUNKHEADER_FAIL)        \
  X(ALLOC_META_NO_SPACE)                   \
  X(ALLOC_DATA_NO_SPACE)                   \
  X(NO_SPACE_AFTER_PLOG)                   \
  X(ALLOC_META_NO_SPACE_GET_FREE_HEAD)     \
  X(LOGICAL_TXN_COMMIT)                    \
  X(ALLOC_DATA_NO_SPACE_GETHEADER_FAILURE) \
  X(FAIL_CHECK_ISAVAILABLE)                \
  X(FAIL_ALLOC_SERVER)                     \
  X(FAIL_FIND_OWNER)                       \
  X(FAIL_CREATE_BEOBJ)                     \
  X(FAIL_TRUNCATE_BEOBJ)                   \
  X(FAIL_GET_GROW_PROP)                    \
  X(FAIL_GET_OLD_SIZE)                     \
  X(FAIL_GET_NEW_SIZE)                     \
  X(FAIL_FIND_MCS_CHUNK)                   \
  X(FAIL_GET_MCS_SUPERBLOCK)               \
  X(FAIL_GET_CONCAT_CHUNK_RAW_CHUNK)       \
  X(LLOG_LOGGING)                          \
  X(FAIL_READDIRPLUS_GETATTR)              \
  X(FAIL_READDIRPLUS_READ)                 \
  X(FAIL_XATTR_BEFORE_SAVE_CLUNK)          \
  X(FAIL_XATTR_AFTER_SAVE_CLUNK)           \
  X(BLOCK_CACHE_GET_FAIL)                  \
  X(GC_READ_DIR)

#define KOLM_FAULT_INJECTION_ENUMERATOR(name) name,
enum FaultInjectionSite : int { KOLM_FAULT_INJECTION_SITES(KOLM_FAULT_INJECTION_ENUMERATOR) };
#undef KOLM_FAULT_INJECTION_ENUMERATOR

constexpr int kFaultInjectionNumSites = GC_READ_DIR + 1;
static_assert(kFaultInjectionNumSites == 52);

enum FaultInjectionPolicy : int {
  FAULT_INJECTION_TRANSIENT = 1,  // the pattern is used up once, then the site passes
  FAULT_INJECTION_PERMANENT = 2,  // the pattern repeats for ever
};

// One per armed site.
struct KOLMFaultInjectionConfig {
  FaultInjectionPolicy policy = FAULT_INJECTION_TRANSIENT;
  uint64_t countdown = 0;    // asks still to let through before the pattern starts
  bool hit = false;          // an ask got past the countdown to the pattern
  uint64_t numInjected = 0;  // failures returned since the site was armed
};

// What ListArmed reports of one site.
struct KOLMFaultInjectionSiteState {
  FaultInjectionSite site = INVALID_SITE;
  KOLMFaultInjectionConfig config;
  std::deque<TSK_ReturnStatus> pattern;  // the next status first
};

class KOLMFaultInjector {
 public:
  struct SimulatePointHash {
    size_t operator()(FaultInjectionSite site) const { return static_cast<size_t>(site); }
  };

  // A private injector (tests); off, nothing armed.
  KOLMFaultInjector();
  ~KOLMFaultInjector();
  KOLMFaultInjector(const KOLMFaultInjector&) = delete;
  KOLMFaultInjector& operator=(const KOLMFaultInjector&) = delete;

  // The process's injector while it is switched on, else null: a site then
  // keeps its own status.
  static KOLMFaultInjector* GetInstance() {
    if (!processOn_.load(std::memory_order_relaxed)) {
      return nullptr;
    }
    return GetProcessInjector();
  }
  // The process's injector, on or off, for the commands that arm it and
  // switch it. Lives until the process ends.
  static KOLMFaultInjector* GetProcessInjector();

  // What a site calls: its own status, or the simulated one.
  static TSK_ReturnStatus AtSite(FaultInjectionSite site, TSK_ReturnStatus status) {
    KOLMFaultInjector* injector = GetInstance();
    return injector == nullptr ? status : injector->GetSimulatedReturnStatus(site, status);
  }

  // Applies a process setting (the value of a command-line option): words
  // separated by blanks, tabs or commas, taken in order. "on" and "off"
  // switch the process's injector; any other word is a site as ArmFromText
  // reads it. An empty setting changes nothing. A bad word changes nothing
  // at all, is warned and gives its ArmFromText status.
  static TSK_ReturnStatus ConfigureProcess(std::string_view setting);

  // Name of a site; "INVALID_SITE" for a value outside the table.
  static const char* GetSiteStrFromEnum(FaultInjectionSite site);
  // Site of a name (exact, case-sensitive); INVALID_SITE for an unknown one.
  static FaultInjectionSite GetSiteEnumFromStr(std::string_view name);

  // Switches this injector. While off, every site keeps its own status and
  // ConfigCountdown does nothing; arming works either way.
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }

  // frequency: "noinjection" disarms; "transient" fails once with status;
  // "permanent" fails every time. TSK_NOT_FOUND for an unknown site name,
  // TSK_BAD_PARAM for another frequency (nothing changes).
  TSK_ReturnStatus InjectFaultFromString(const std::string& site, const std::string& frequency,
                                         TSK_ReturnStatus status);
  // Arms a site with its own pattern; a re-armed site starts afresh.
  void SimulateReturnPattern(FaultInjectionSite site, FaultInjectionPolicy policy,
                             std::deque<TSK_ReturnStatus> pattern);
  // Arms a site with one status, letting `countdown` asks through first.
  // TSK_BAD_PARAM, changing nothing, for a site or policy out of range.
  TSK_ReturnStatus Arm(FaultInjectionSite site, FaultInjectionPolicy policy,
                       TSK_ReturnStatus status, uint64_t countdown = 0);
  // Arms from "SITE:FREQUENCY[:STATUS[:COUNTDOWN]]" (frequency as for
  // InjectFaultFromString; status a number in C notation, TSK_FAILURE when
  // left out; countdown decimal, 0 when left out). TSK_NOT_FOUND for an
  // unknown site, TSK_BAD_PARAM for any other malformed text.
  TSK_ReturnStatus ArmFromText(std::string_view text);
  // Disarms a site. True when it was not armed or its pattern was empty.
  bool ClearPattern(FaultInjectionSite site);
  void ClearAll();
  // Lets the next `hits` asks of an armed site through and clears its hit
  // mark; only while on.
  void ConfigCountdown(FaultInjectionSite site, uint64_t hits);
  bool CheckFaultHit(FaultInjectionSite site);
  // The armed sites in site order.
  std::vector<KOLMFaultInjectionSiteState> ListArmed();

  // Next status of the site: `status` (the site's own) while off, for a site
  // not armed, during the countdown and for a TSK_OK entry of the pattern;
  // else the pattern's failure, which is warned.
  TSK_ReturnStatus GetSimulatedReturnStatus(FaultInjectionSite site, TSK_ReturnStatus status);

 private:
  struct ParsedArm {
    FaultInjectionSite site = INVALID_SITE;
    bool disarm = false;
    FaultInjectionPolicy policy = FAULT_INJECTION_TRANSIENT;
    TSK_ReturnStatus status = TSK_FAILURE;
    uint64_t countdown = 0;
  };

  struct ProcessWideTag {};
  explicit KOLMFaultInjector(ProcessWideTag);

  static TSK_ReturnStatus ParseFrequency(std::string_view frequency, ParsedArm* out);
  static TSK_ReturnStatus ParseArm(std::string_view text, ParsedArm* out);
  // REQUIRES: mutex_ held.
  void ApplyLocked(const ParsedArm& arm);
  void SetEnabledLocked(bool enabled);

  // Mirrors enabled_ of the process's injector, so that the off path of
  // GetInstance reads one flag and touches no injector.
  static inline std::atomic<bool> processOn_{false};

  KOLMMutex mutex_;
  std::unordered_map<FaultInjectionSite, std::deque<TSK_ReturnStatus>, SimulatePointHash> patterns_;
  std::unordered_map<FaultInjectionSite, KOLMFaultInjectionConfig, SimulatePointHash> configs_;
  // Written under mutex_; read without it only for the quick off check.
  std::atomic<bool> enabled_{false};
  const bool processWide_ = false;
};
