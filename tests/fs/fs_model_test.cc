// Differential test of the namespace: random operations on a KOLM volume and
// on a scratch directory of the machine's own file system give the same
// results and errnos, and leave the same trees.
//
// Mapped or skipped, on purpose:
//   - directories: nlink and size are not compared; KOLM's nlink must be 2 plus
//     the subdirectories (the root's ".kolm" among them);
//   - readdir order: listings are compared as sets;
//   - ".kolm" in the root is KOLM's own and left out of its listings;
//   - st_blocks, times and owners are not compared;
//   - a name over 255 bytes is EINVAL here where the machine says ENAMETOOLONG;
//     when such a name and another fault meet, only that both fail is compared;
//   - "." and ".." are never drawn as new names, link targets stay below
//     4096 bytes (KOLM takes 4096, the machine 4095);
//   - a missing attribute is ENODATA, as the 9P layer answers it; values are
//     never empty (a set of size 0 deletes in KOLM);
//   - a link onto a name that is there is EEXIST from the client's own lookup before
//     any request, as a kernel answers it (KOLM refuses a directory first);
//   - nothing follows a symbolic link: paths never pass through one, and the
//     operations that would follow one are not drawn on them.
#include "tests/fs/fs_model.h"

#include <sys/stat.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fs/fs_fixture.h"
#include "tests/fs/fs_model_kolm.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The same under the sanitizers: a seed takes about 30 s there.
constexpr int kOps = 5000;
constexpr int kDumpEvery = 500;

bool HasLongName(const fsmodel::Op& op) {
  for (const std::string* p : {&op.path, &op.path2}) {
    if (op.kind == fsmodel::OpKind::kSymlink && p == &op.path2) {
      continue;
    }
    for (const std::string& c : fsmodel::Components(*p)) {
      if (c.size() > 255) {
        return true;
      }
    }
  }
  return false;
}

bool Equivalent(const fsmodel::Op& op, const fsmodel::Result& want, const fsmodel::Result& got) {
  if (HasLongName(op)) {
    return (want.err == 0) == (got.err == 0);
  }
  return want == got;
}

class FSModelTest : public FSTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  void SetUp() override {
    FSTest::SetUp();
    oldUmask_ = umask(0);
    // The volume's root is made 0777; the scratch root starts the same.
    chmod(scratch_.path().c_str(), 0777);
  }
  void TearDown() override {
    umask(oldUmask_);
    FSTest::TearDown();
  }

  mode_t oldUmask_ = 0;
  TempDir scratch_;
};

TEST_P(FSModelTest, RandomOperationsMatchTheMachinesFileSystem) {
  const uint64_t seed = GetParam();
  fsmodel::HostTarget host(scratch_.path());
  ASSERT_TRUE(host.ok());
  fsmodel::KolmTarget kolm(server(), volume_);
  fsmodel::Generator gen(seed);
  std::vector<std::string> log;
  auto history = [&] {
    std::ostringstream os;
    os << "seed " << seed << ", operations:\n";
    for (size_t i = 0; i < log.size(); i++) {
      os << "  " << i << ": " << log[i] << "\n";
    }
    return os.str();
  };
  auto compareTrees = [&](const char* when) {
    const fsmodel::Tree want = host.Dump();
    fsmodel::Tree got;
    OnFiber([&] { got = kolm.Dump(); });
    std::vector<std::string> diffs = fsmodel::CompareTrees(want, got);
    for (const std::string& f : kolm.DirLinkFindings()) {
      diffs.push_back(f);
    }
    if (!diffs.empty()) {
      std::string text;
      for (size_t i = 0; i < diffs.size() && i < 40; i++) {
        text += "  " + diffs[i] + "\n";
      }
      ADD_FAILURE() << "trees differ " << when << " (" << diffs.size() << " differences):\n"
                    << text << history();
      return false;
    }
    return true;
  };

  fsmodel::Listing listing = host.List();
  for (int i = 0; i < kOps; i++) {
    const fsmodel::Op op = gen.Next(listing);
    const fsmodel::Result want = host.Apply(op);
    fsmodel::Result got;
    OnFiber([&] { got = kolm.Apply(op); });
    log.push_back(op.Text() + " => " + want.Text());
    if (!Equivalent(op, want, got)) {
      FAIL() << "operation " << i << " " << op.Text() << ": machine " << want.Text() << ", KOLM "
             << got.Text() << "\n"
             << history();
    }
    if (want.err == 0) {
      listing = host.List();
    }
    if ((i + 1) % kDumpEvery == 0 &&
        !compareTrees(("after operation " + std::to_string(i)).c_str())) {
      return;
    }
  }
  compareTrees("at the end");
}

INSTANTIATE_TEST_SUITE_P(Seeds, FSModelTest, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8));

}  // namespace
