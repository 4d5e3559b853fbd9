#include "kolm/volume/block_diff.h"

#include <cassert>
#include <cstring>

namespace KOLMVolSnapDelete {

namespace {

using Key = BlockDiff::Key;

bool Less(const Key& a, const Key& b) { return KOLMFileSysTreeKeyLess(a, b); }

// Keeps `cand` in *best when it lies beyond `start` and before what *best holds.
void Consider(const Key& start, const Key& cand, Key* best, bool* found) {
  if (Less(start, cand) && (!*found || Less(cand, *best))) {
    *best = cand;
    *found = true;
  }
}

}  // namespace

void BlockDiff::Init(const std::vector<Interval>* prev, const std::vector<Interval>* deleted,
                     const std::vector<Interval>* next) {
  next_ = Cursor{next, 0};
  deleted_ = Cursor{deleted, 0};
  prev_ = Cursor{prev, 0};
  // Nothing ends at or before the smallest key but an empty interval.
  const Key zero{};
  SkipSpent(&next_, zero);
  SkipSpent(&deleted_, zero);
  SkipSpent(&prev_, zero);
  if (Done()) {
    Finish();
    return;
  }
  const Key start = MinKey();
  segment_ = Interval::Range(start, start, kUndefined);
  UpdateDiff();
}

TSK_ReturnStatus BlockDiff::Advance() {
  if (Done()) {
    return TSK_OK;
  }
  const Key start = segment_.defined() ? segment_.End() : segment_.end;
  segment_.start = start;
  segment_.end = start;
  segment_.state = kUndefined;
  // Past whatever the segments so far have covered; every current interval
  // then reaches beyond the new start, so the next segment is never empty
  // and the walk moves forward at every step.
  SkipSpent(&next_, start);
  SkipSpent(&prev_, start);
  SkipSpent(&deleted_, start);
  if (Done()) {
    Finish();
    return TSK_OK;
  }
  UpdateDiff();
  return TSK_OK;
}

void BlockDiff::SkipSpent(Cursor* c, const Key& start) {
  while (!c->Exhausted()) {
    const Interval& cur = c->Current();
    const Key end = cur.End();
    if (Less(start, end) && Less(cur.start, end)) {
      return;
    }
    c->i++;
  }
}

void BlockDiff::Finish() {
  segment_ = Interval();
  class_ = kNextOnly;
}

Key BlockDiff::MinKey() const {
  bool found = false;
  Key best = KOLMLimits<Key>::Max();
  for (const Cursor* c : {&next_, &deleted_, &prev_}) {
    if (!c->Exhausted() && (!found || Less(c->Current().start, best))) {
      best = c->Current().start;
      found = true;
    }
  }
  return best;
}

Key BlockDiff::FindEnd() const {
  const Interval* cur[3];
  int n = 0;
  for (const Cursor* c : {&next_, &deleted_, &prev_}) {
    if (!c->Exhausted()) {
      cur[n++] = &c->Current();
    }
  }
  const Key& start = segment_.start;
  switch (n) {
    case 1:
      return FindEndFromSingleItor(start, *cur[0]);
    case 2:
      return FindEndBothDefined(start, *cur[0], *cur[1]);
    case 3:
      return FindEndAllDefined(start, *cur[0], *cur[1], *cur[2]);
    default:
      return KOLMLimits<Key>::Max();
  }
}

Key BlockDiff::FindEndFromSingleItor(const Key& start, const Interval& a) {
  return Less(start, a.start) ? a.start : a.End();
}

Key BlockDiff::FindEndBothDefined(const Key& start, const Interval& a, const Interval& b) {
  bool found = false;
  Key best = KOLMLimits<Key>::Max();
  for (const Interval* x : {&a, &b}) {
    Consider(start, x->start, &best, &found);
    Consider(start, x->End(), &best, &found);
  }
  return best;
}

Key BlockDiff::FindEndAllDefined(const Key& start, const Interval& a, const Interval& b,
                                 const Interval& c) {
  bool found = false;
  Key best = KOLMLimits<Key>::Max();
  for (const Interval* x : {&a, &b, &c}) {
    Consider(start, x->start, &best, &found);
    Consider(start, x->End(), &best, &found);
  }
  return best;
}

const BlockDiff::Interval& BlockDiff::Cut(const Interval& cur, Interval* out) const {
  // Only a DEFINED cut's value counts, so the others keep whatever they held.
  out->start = segment_.start;
  out->end = segment_.end;
  out->state = kUndefined;
  out->ClipExtent(cur);
  return *out;
}

void BlockDiff::Take(const Interval& cut, uint32_t state, int cls) {
  segment_ = cut;
  if (!segment_.defined()) {
    segment_.state = state;
    memset(segment_.value.bytes, 0, sizeof segment_.value.bytes);
  }
  class_ = cls;
}

void BlockDiff::UpdateDiff() {
  const Key end = FindEnd();
  // SkipSpent leaves every current interval reaching beyond the start.
  assert(Less(segment_.start, end));
  segment_.end = end;
  segment_.state = kUndefined;
  const bool d = !deleted_.Exhausted(), n = !next_.Exhausted(), p = !prev_.Exhausted();
  if (d && n && p) {
    UpdateUpMidLowInterval();
  } else if (d && n) {
    UpdateUpMidInterval();
  } else if (d && p) {
    UpdateMidLowInterval();
  } else if (d) {
    const Interval& cut = Cut(deleted_.Current(), &cutDeleted_);
    Take(cut, kUndefined, cut.defined() ? kDeletedOwns : kDeletedOnly);
    Tracer(__LINE__);
  } else if (n) {
    // With previous present too, next decides: the deleted snapshot has
    // nothing here to free or to share.
    const Interval& cut = Cut(next_.Current(), &cutNext_);
    Take(cut, kUndefined, cut.defined() || p ? kNextHolds : kNextOnly);
    Tracer(__LINE__);
  } else if (p) {
    const Interval& cut = Cut(prev_.Current(), &cutPrev_);
    Take(cut, kUndefined, cut.defined() ? kPrevHolds : kPrevOnly);
    Tracer(__LINE__);
  } else {
    Finish();
  }
}

// The whole-interval shortcut takes the deleted interval whole only when it
// does not start before the segment: its front may already have been
// classified against an interval of the third set that has since ended.
void BlockDiff::UpdateUpMidInterval() {
  const Interval& d = deleted_.Current();
  if (!Less(d.start, segment_.start) && d == next_.Current()) {
    segment_ = d;
    class_ = kSharedNext;
    Tracer(__LINE__);
    return;
  }
  Decide(Cut(d, &cutDeleted_), &Cut(next_.Current(), &cutNext_), nullptr, kGapDeletedNext);
}

void BlockDiff::UpdateMidLowInterval() {
  const Interval& d = deleted_.Current();
  if (!Less(d.start, segment_.start) && d == prev_.Current()) {
    segment_ = d;
    class_ = kSharedPrev;
    Tracer(__LINE__);
    return;
  }
  Decide(Cut(d, &cutDeleted_), nullptr, &Cut(prev_.Current(), &cutPrev_), kGapDeletedPrev);
}

void BlockDiff::UpdateUpMidLowInterval() {
  const Interval& d = deleted_.Current();
  if (!Less(d.start, segment_.start) && d == next_.Current() && d == prev_.Current()) {
    segment_ = d;
    class_ = kSharedBoth;
    Tracer(__LINE__);
    return;
  }
  Decide(Cut(d, &cutDeleted_), &Cut(next_.Current(), &cutNext_), &Cut(prev_.Current(), &cutPrev_),
         kGapAll);
}

void BlockDiff::Decide(const Interval& cutDeleted, const Interval* cutNext, const Interval* cutPrev,
                       int gapClass) {
  const bool nextCovers = cutNext != nullptr && cutNext->defined();
  const bool prevCovers = cutPrev != nullptr && cutPrev->defined();
  if (cutDeleted.defined()) {
    const bool eqNext = nextCovers && cutDeleted == *cutNext;
    const bool eqPrev = prevCovers && cutDeleted == *cutPrev;
    segment_ = cutDeleted;
    if (eqNext && eqPrev) {
      class_ = kSharedBoth;
    } else if (eqNext) {
      class_ = kSharedNext;
    } else if (eqPrev) {
      class_ = kSharedPrev;
    } else if (nextCovers && prevCovers) {
      class_ = kDiffersFromBoth;
    } else if (nextCovers) {
      class_ = kDiffersFromNext;
    } else if (prevCovers) {
      class_ = kDiffersFromPrev;
    } else {
      class_ = kDeletedOwns;
    }
    Tracer(__LINE__);
    return;
  }
  if (nextCovers) {
    Take(*cutNext, kUndefined, kNextHolds);
  } else if (prevCovers) {
    Take(*cutPrev, kUndefined, kPrevHolds);
  } else {
    Take(cutDeleted, kGap, gapClass);
  }
  Tracer(__LINE__);
}

}  // namespace KOLMVolSnapDelete
