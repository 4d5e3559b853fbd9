// KOLMMergeIterator<Resolver>: walks two ordered interval streams in step and
// yields one merged stream. The key space is cut at every start and end of the
// streams' current intervals, so over each merged interval each stream has one
// interval or nothing; the resolver decides what the merged interval says:
//   KOLMMergeResolver  the first stream wins wherever it has something;
//   KOLMAggResolver    the first stream's deltas are added onto the second's
//                      values by the grouping's aggregation rule;
//   KOLMDiffResolver   what the first stream holds compared with the second.
// A stream offers AtEnd(), Current() (its current interval, read only when not
// at end) and Step() (a status). The merge allocates nothing, takes no lock
// and owns neither stream; one fiber uses it at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "kolm/logical/cache_groupings.h"
#include "kolm/runtime/status.h"
#include "kolm/trees/interval.h"

// Which streams hold something over a merged interval (difference rule only).
enum KOLMMergeType : uint32_t {
  KOLM_MERGE_NONE = 0,
  KOLM_MERGE_FIRST = 1,
  KOLM_MERGE_SECOND = 2,
  KOLM_MERGE_BOTH = 3,
};

// A stream over an ordered standard container of intervals (a vector or a
// set); the container must not change while it is read.
template <typename Container, typename IntervalT>
class STLIterator {
 public:
  using Interval = IntervalT;
  using Position = typename Container::const_iterator;

  STLIterator(Position first, Position end) : pos_(first), end_(end) {}
  explicit STLIterator(const Container& c) : pos_(c.begin()), end_(c.end()) {}

  bool AtEnd() const { return pos_ == end_; }
  const Interval& Current() const { return *pos_; }
  TSK_ReturnStatus Step() {
    ++pos_;
    return TSK_OK;
  }

 private:
  Position pos_;
  Position end_;
};

// The piece of a stream's current interval over [from, to): its state and
// value there, UNDEFINED where it does not cover the piece.
template <typename Interval>
Interval KOLMCutTo(const Interval& whole, const typename Interval::KeyType& from,
                   const typename Interval::KeyType& to) {
  Interval piece = Interval::Range(from, to, Interval::UNDEFINED);
  piece.ClipExtent(whole);
  return piece;
}

template <typename Resolver>
class KOLMMergeIterator {
 public:
  using First = typename Resolver::First;
  using Second = typename Resolver::Second;
  using Interval = typename First::Interval;
  using Key = typename Interval::KeyType;
  using Traits = typename Interval::TraitsType;

  KOLMMergeIterator() = default;

  // Binds the streams (already initialised) and stands on the first merged
  // interval, which may be UNDEFINED.
  void Init(First* first, Second* second, KOLMMergeType* type) {
    first_ = first;
    second_ = second;
    if (BothAtEnd()) {
      return;
    }
    const Key m = MinKey();
    merged_ = Interval::Range(m, m, Interval::UNDEFINED);
    UpdateMerged(type);
  }

  // The next merged interval (may be UNDEFINED), or the end.
  TSK_ReturnStatus Advance(KOLMMergeType* type) {
    const Key s = merged_.End();
    merged_ = Interval::Range(s, s, Interval::UNDEFINED);
    while (!first_->AtEnd() && !Traits::Less(s, first_->Current().End())) {
      const TSK_ReturnStatus status = first_->Step();
      if (status != TSK_OK) {
        return status;
      }
    }
    while (!second_->AtEnd() && !Traits::Less(s, second_->Current().End())) {
      const TSK_ReturnStatus status = second_->Step();
      if (status != TSK_OK) {
        return status;
      }
    }
    if (BothAtEnd()) {
      merged_ = Interval();
      return TSK_OK;
    }
    UpdateMerged(type);
    return TSK_OK;
  }

  // Steps until the merged interval is DEFINED or the merge is at end.
  TSK_ReturnStatus SkipUndefinedIntervals() {
    while (!BothAtEnd() && !merged_.defined()) {
      const TSK_ReturnStatus status = Advance(nullptr);
      if (status != TSK_OK) {
        return status;
      }
    }
    return TSK_OK;
  }
  // One step, then on to the next DEFINED merged interval or the end.
  TSK_ReturnStatus AdvanceThroughUndefined() {
    const TSK_ReturnStatus status = Advance(nullptr);
    return status != TSK_OK ? status : SkipUndefinedIntervals();
  }

  // The smaller current start, the first stream's on a tie.
  Key MinKey() const {
    if (second_->AtEnd()) {
      return first_->Current().start;
    }
    if (first_->AtEnd()) {
      return second_->Current().start;
    }
    const Key& a = first_->Current().start;
    const Key& b = second_->Current().start;
    return Traits::Less(b, a) ? b : a;
  }
  // The merged end when only the stream of `current` is not at end.
  Key FindEndFromSingleItor(const Interval& current) const {
    return Traits::Less(merged_.start, current.start) ? current.start : current.End();
  }
  // The merged end when neither stream is at end: the smallest start or end
  // of the two current intervals after the merged start.
  Key FindMergeEndBothDefined() const {
    const Key keys[4] = {first_->Current().start, first_->Current().End(), second_->Current().start,
                         second_->Current().End()};
    const Key* best = nullptr;
    for (const Key& k : keys) {
      if (Traits::Less(merged_.start, k) && (best == nullptr || Traits::Less(k, *best))) {
        best = &k;
      }
    }
    return best != nullptr ? *best : merged_.start;
  }
  void UpdateMerged(KOLMMergeType* type) {
    Key e;
    if (second_->AtEnd()) {
      e = FindEndFromSingleItor(first_->Current());
    } else if (first_->AtEnd()) {
      e = FindEndFromSingleItor(second_->Current());
    } else {
      e = FindMergeEndBothDefined();
    }
    if (!Traits::Less(e, merged_.start)) {
      merged_.end = e;
    } else {
      merged_.start = e;
      merged_.end = e;
    }
    merged_.state = Interval::UNDEFINED;
    resolver_.UpdateMerged(&merged_, first_, second_, type);
  }

  bool AtEnd() const { return BothAtEnd(); }
  const Interval& Current() const { return merged_; }
  First* first() const { return first_; }
  Second* second() const { return second_; }

 private:
  bool BothAtEnd() const { return first_->AtEnd() && second_->AtEnd(); }

  Second* second_ = nullptr;
  First* first_ = nullptr;
  Resolver resolver_;
  Interval merged_;
};

// The first stream wins wherever it says something; elsewhere the second
// shows through.
template <typename FirstT, typename SecondT>
struct KOLMMergeResolver {
  using First = FirstT;
  using Second = SecondT;
  using Interval = typename First::Interval;

  void UpdateMerged(Interval* merged, First* first, Second* second, KOLMMergeType*) const {
    if (first->AtEnd()) {
      *merged = KOLMCutTo(second->Current(), merged->start, merged->end);
      return;
    }
    const Interval f = KOLMCutTo(first->Current(), merged->start, merged->end);
    if (f.state != Interval::UNDEFINED || second->AtEnd()) {
      *merged = f;
      return;
    }
    *merged = KOLMCutTo(second->Current(), merged->start, merged->end);
  }
};

// Grouping rules of the stacked (aggregating) merge: the delta D of the
// private cache onto the base B below it, over one merged range.
template <typename G>
struct KOLMAggRule;

template <>
struct KOLMAggRule<KOLMFSCacheNS::BTreeGrouping> {
  static KOLMFileSysInterval Apply(const KOLMFileSysInterval& d, const KOLMFileSysInterval& b) {
    if (!KOLMFileSysStatDeltaApplies(b, d)) {
      return d;
    }
    KOLMFileSysInterval r = b;
    KOLMFileSysStatAggregate(&r.value, d.value);
    return r;
  }
};

template <>
struct KOLMAggRule<KOLMVolSnapCacheNS::BTreeGrouping> {
  static KOLMVolSnapInterval Apply(const KOLMVolSnapInterval& d, const KOLMVolSnapInterval& b) {
    if ((b.state != KOLMIntervalStates::DEFINED && b.state != KOLMIntervalStates::INCOMPLETE) ||
        d.state == KOLMIntervalStates::UNMAPPED) {
      return d;
    }
    KOLMVolSnapInterval r = b;
    KOLMVolSnapCacheNS::BTreeGrouping::Aggregate(d, &r);
    return r;
  }
};

template <typename FirstT, typename SecondT, typename G>
struct KOLMAggResolver {
  using First = FirstT;
  using Second = SecondT;
  using Interval = typename First::Interval;

  void UpdateMerged(Interval* merged, First* first, Second* second, KOLMMergeType*) const {
    if (first->AtEnd()) {
      *merged = KOLMCutTo(second->Current(), merged->start, merged->end);
      return;
    }
    const Interval d = KOLMCutTo(first->Current(), merged->start, merged->end);
    if (second->AtEnd() || d.state == Interval::UNDEFINED) {
      *merged = second->AtEnd() ? d : KOLMCutTo(second->Current(), merged->start, merged->end);
      return;
    }
    *merged = KOLMAggRule<G>::Apply(d, KOLMCutTo(second->Current(), merged->start, merged->end));
  }
};

// Equality of two whole current intervals for the difference rule.
bool KOLMDiffEqual(const KOLMFileSysInterval& a, const KOLMFileSysInterval& b);
inline bool KOLMDiffEqual(const KOLMRefCountInterval& a, const KOLMRefCountInterval& b) {
  return a == b;
}
template <typename Interval>
bool KOLMDiffEqual(const Interval& a, const Interval& b) {
  if (a.state != b.state || !(a.start == b.start)) {
    return false;
  }
  return a.defined() ? memcmp(a.value.bytes, b.value.bytes, sizeof a.value.bytes) == 0
                     : a.end == b.end;
}

template <typename FirstT, typename SecondT>
struct KOLMDiffResolver {
  using First = FirstT;
  using Second = SecondT;
  using Interval = typename First::Interval;

  void UpdateMerged(Interval* merged, First* first, Second* second, KOLMMergeType* type) const {
    KOLMMergeType t;
    if (first->AtEnd()) {
      *merged = KOLMCutTo(second->Current(), merged->start, merged->end);
      t = merged->state != Interval::UNDEFINED ? KOLM_MERGE_SECOND : KOLM_MERGE_NONE;
      merged->state = Interval::UNMAPPED;
    } else if (second->AtEnd()) {
      *merged = KOLMCutTo(first->Current(), merged->start, merged->end);
      t = merged->state != Interval::UNDEFINED ? KOLM_MERGE_FIRST : KOLM_MERGE_NONE;
    } else if (KOLMDiffEqual(first->Current(), second->Current())) {
      // The common interval whole: its end taken before it says nothing.
      const Interval& common = first->Current();
      *merged = Interval::Range(common.start, common.End(), Interval::UNDEFINED);
      merged->value = common.value;
      t = KOLM_MERGE_BOTH;
    } else {
      const Interval f = KOLMCutTo(first->Current(), merged->start, merged->end);
      const Interval s = KOLMCutTo(second->Current(), merged->start, merged->end);
      *merged = f;
      if (f.state != Interval::UNDEFINED) {
        t = s.state != Interval::UNDEFINED ? KOLM_MERGE_BOTH : KOLM_MERGE_FIRST;
      } else if (s.state != Interval::UNDEFINED) {
        merged->state = Interval::UNMAPPED;
        t = KOLM_MERGE_SECOND;
      } else {
        t = KOLM_MERGE_NONE;
      }
    }
    if (type != nullptr) {
      *type = t;
    }
  }
};
