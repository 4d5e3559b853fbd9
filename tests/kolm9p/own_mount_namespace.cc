// The test process and its children mount in a mount namespace of their
// own. A process elsewhere that makes a namespace while a kolmfs mount is
// up (a network-namespace tool, a sandbox) would otherwise get a private
// copy of it: `fusermount3 -u` then leaves the FUSE connection alive, and
// kolmfs serving, until that process ends.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

struct OwnMountNamespace {
  // Before main: the process has one thread, which the namespace follows.
  OwnMountNamespace() {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) {
      return;
    }
    // Mounts made here reach no other namespace.
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  }
};

const OwnMountNamespace ownMountNamespace;

}  // namespace
