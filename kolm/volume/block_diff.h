// KOLMVolSnapDelete::BlockDiff: the three-way merge of a snapshot deletion.
// Given the intervals a batch found in the previous, the deleted and the next
// snapshot, it cuts the file-system key space into segments and says for each
// whether the deleted snapshot owns its blocks alone (they may be freed),
// shares them with a neighbour, or holds nothing there.
//
// The vectors stay the caller's and must outlive the walk; nothing is
// allocated per segment. Not thread-safe: one walk belongs to one fiber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/interval.h"

namespace KOLMVolSnapDelete {

class BlockDiff {
 public:
  using Interval = KOLMFileSysInterval;
  using Key = KOLMFileSysTreeKey;

  // The class of a segment. "Covers" means the set's interval, cut to the
  // segment, is DEFINED over it; "equal" is interval equality of the cut
  // intervals.
  enum Class : int {
    kNextOnly = 0,         // only next has an interval here; it does not cover
    kPrevOnly = 1,         // only previous has one; it does not cover
    kDeletedOnly = 2,      // only deleted has one; it does not cover
    kGapDeletedNext = 3,   // deleted and next have intervals; neither covers
    kGapDeletedPrev = 4,   // deleted and previous have intervals; neither covers
    kGapAll = 5,           // all three have intervals; none covers
    kDiffersFromNext = 6,  // deleted and next cover and differ; previous does not cover
    kDiffersFromPrev = 7,  // deleted and previous cover and differ; next does not cover
    kDiffersFromBoth = 8,  // all cover; deleted differs from both
    kNextHolds = 9,        // next covers and deleted does not, or deleted has nothing left
    kPrevHolds = 10,       // previous covers; deleted and next do not
    kDeletedOwns = 11,     // deleted covers; no other set does
    kSharedNext = 12,      // deleted equal to next, not to a covering previous
    kSharedPrev = 13,      // deleted equal to previous, not to a covering next
    kSharedBoth = 14,      // deleted equal to both
  };

  // The state of a segment; only DEFINED segments carry blocks.
  enum SegmentState : uint32_t {
    kUndefined = KOLMIntervalStates::UNDEFINED,
    kDefined = KOLMIntervalStates::DEFINED,
    kGap = KOLMIntervalStates::UNMAPPED,  // inside intervals of sets none of which covers
  };

  // Whether a DEFINED segment of class `cls` goes back to the free blocks.
  static bool Frees(int cls) {
    return cls == kDiffersFromNext || cls == kDiffersFromPrev || cls == kDiffersFromBoth ||
           cls == kDeletedOwns;
  }

  // REQUIRES: each vector in key order with no two intervals overlapping; a
  // null vector counts as empty. On other input the walk still ends, but the
  // classes say nothing. Intervals that are empty in key order hold no block
  // the walk can name and are passed over.
  // With three empty vectors the walk is over at once; otherwise the first
  // segment is ready.
  void Init(const std::vector<Interval>* prev, const std::vector<Interval>* deleted,
            const std::vector<Interval>* next);
  // The next segment; after the last one Done() holds. Always TSK_OK.
  TSK_ReturnStatus Advance();

  // The current segment (DEFINED: its value is the record cut to it) and
  // its class. Once done: the largest key, no value, class 0.
  const Interval& Segment() const { return segment_; }
  int SegmentClass() const { return class_; }
  // All three cursors have passed their vector's end.
  bool Done() const { return next_.Exhausted() && deleted_.Exhausted() && prev_.Exhausted(); }

 private:
  struct Cursor {
    const std::vector<Interval>* v = nullptr;
    size_t i = 0;
    bool Exhausted() const { return v == nullptr || i >= v->size(); }
    const Interval& Current() const { return (*v)[i]; }
  };

  // The smallest start among the current intervals.
  Key MinKey() const;
  // The smallest start or end of a current interval beyond the segment's start.
  Key FindEnd() const;
  static Key FindEndFromSingleItor(const Key& start, const Interval& a);
  static Key FindEndBothDefined(const Key& start, const Interval& a, const Interval& b);
  static Key FindEndAllDefined(const Key& start, const Interval& a, const Interval& b,
                               const Interval& c);
  // Cuts the segment from its start and classifies it.
  void UpdateDiff();
  void UpdateUpMidInterval();     // deleted and next
  void UpdateMidLowInterval();    // deleted and previous
  void UpdateUpMidLowInterval();  // all three
  // Picks segment and class from the cut intervals (null: set has none here).
  void Decide(const Interval& cutDeleted, const Interval* cutNext, const Interval* cutPrev,
              int gapClass);
  // `cur` said over the segment's range, into *out.
  const Interval& Cut(const Interval& cur, Interval* out) const;
  // The segment becomes `cut`, in `state` unless DEFINED, of class `cls`.
  void Take(const Interval& cut, uint32_t state, int cls);
  // Moves past the intervals that are empty or end at or before `start`.
  static void SkipSpent(Cursor* c, const Key& start);
  void Finish();
  void Tracer(int line) const { (void)line; }

  Cursor next_;
  Cursor deleted_;
  Cursor prev_;
  Interval segment_;
  int class_ = kNextOnly;
  // Where the current intervals are cut to the segment; members, so that no
  // segment builds intervals of its own.
  Interval cutNext_;
  Interval cutDeleted_;
  Interval cutPrev_;
};

}  // namespace KOLMVolSnapDelete
