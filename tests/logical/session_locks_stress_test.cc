// Long runs of multi-node exclusive locking by many sessions at once.
#include "tests/logical/session_locks_fixture.h"

namespace {

TEST_F(SessionLocksTest, ThirtyTwoSessionsLockRandomTriplesForTenSeconds) {
  RandomTriples(32, 6, 10000);
}

TEST_F(SessionLocksTest, ThirtyTwoSessionsOverManyNodesForTenSeconds) {
  RandomTriples(32, 64, 10000);
}

}  // namespace
