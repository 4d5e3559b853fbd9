// The long run of the killed snapshot deletions through kolmd: ten rounds,
// half queued through 9P and half run by deletesnapshot, each cut by kill -9
// at a moment drawn from a fixed seed, each resumed after the restart and
// ending with a clean offline check, the files read back and the free count
// of the round before.
#include <gtest/gtest.h>

#include "tests/e2e/snap_delete_e2e.h"

namespace {

class SnapDeleteE2EStressTest : public e2e::SnapDeleteKillRounds {};

TEST_F(SnapDeleteE2EStressTest, TenKilledDeletionsResumeAndEndClean) { KillRounds(10, 4242); }

}  // namespace
