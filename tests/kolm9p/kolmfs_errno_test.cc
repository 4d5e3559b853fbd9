// The errnos the FUSE switch answers for the module's statuses.
#include <gtest/gtest.h>

#include <cerrno>

#include "kolm9p/fs_ops.h"
#include "kolm9p/fuse/fuse_switch.h"

namespace {

TEST(KolmfsErrnoTest, StatusesAnswerTheirErrno) {
  struct Case {
    TSK_ReturnStatus status;
    int errnoVal;
  };
  const Case cases[] = {
      {TSK_OK, 0},
      // The module's errno table read backwards.
      {TSK_NOT_FOUND, ENOENT},
      {TSK_EXISTS, EEXIST},
      {TSK_NOT_A_DIRECTORY, ENOTDIR},
      {TSK_IS_A_DIRECTORY, EISDIR},
      {TSK_BAD_PARAM, EINVAL},
      {TSK_BUSY, EBUSY},
      {KOLM9P_STATUS_NAME_TOO_LONG, ENAMETOOLONG},
      {KOLM9P_STATUS_NO_SPACE, ENOSPC},
      {KOLM9P_STATUS_NO_DATA, ENODATA},
      {KOLM9P_STATUS_NO_SUCH_ADDRESS, ENXIO},
      {TSK_READ_ONLY, EROFS},
      {TSK_TIMEOUT, ETIMEDOUT},
      // Any other errno of the server, as it came.
      {TSK_ERRNO_BASE + ENOTEMPTY, ENOTEMPTY},
      {TSK_ERRNO_BASE + EACCES, EACCES},
      // A volume that is not connected, whatever its state.
      {TSK_LIST_NOT_OPEN, EIO},
      {KOLM9P_STATUS_DISCONNECTED, EIO},
      {TSK_HOST_DOWN, EIO},
      {TSK_RPC_CONNECT_FAILED, EIO},
      {KOLM9P_STATUS_NO_FID, ENFILE},
      {TSK_NOT_SUPPORTED, EOPNOTSUPP},
      {KOLM9P_STATUS_XATTR_TOO_BIG, ERANGE},
      // Anything else.
      {TSK_FAILURE, EIO},
      {KOLM9P_STATUS_NO_VOLUME, EIO},
      {TSK_NOT_IMPLEMENTED, EIO},
      {TSK_ERRNO_BASE - 5, EIO},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMFuseStatusToErrno(c.status), c.errnoVal) << std::hex << c.status;
  }
}

}  // namespace
