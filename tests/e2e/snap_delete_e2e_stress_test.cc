// The long run of the killed snapshot deletions through kolmd: ten rounds in
// two runs of five on stores of their own (each well inside the test time
// limit in the sanitizer builds), alternately queued through 9P and run by
// deletesnapshot, each cut by kill -9 at a moment drawn from a fixed seed,
// each resumed after the restart and ending with a clean offline check, the
// files read back and the free count of the round before.
#include <gtest/gtest.h>

#include "tests/e2e/snap_delete_e2e.h"

namespace {

class SnapDeleteE2EStressTest : public e2e::SnapDeleteKillRounds {};

TEST_F(SnapDeleteE2EStressTest, FiveKilledDeletionsResumeAndEndClean) { KillRounds(5, 4242); }

TEST_F(SnapDeleteE2EStressTest, FiveMoreKilledDeletionsResumeAndEndClean) { KillRounds(5, 4243); }

}  // namespace
