// KOLM9PUtil's attach-name helpers of the proxy: reading the volume locator
// of a client's TATTACH and rebuilding that TATTACH for the server that owns
// the store. No shared state: safe from any thread. Messages start with
// "PROXY: ".
#pragma once

#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/volume/vol_locator.h"

namespace KOLM9PUtil {

// The locator of a decoded TATTACH frame's aname. TSK_OK only when the name
// parses and names a root UUID that is not all zero; otherwise the "no root
// MCS" line and TSK_FAILURE, whatever the parser said.
TSK_ReturnStatus ParseAname(const KOLM9PFrame& frame, KOLMVolLocator* locator);

// A copy of the decoded TATTACH `client` whose aname names the same volume
// and snapshot under a zero root UUID (the owning server does not check it).
// Fid, afid, uname, n_uname and tag stay. TSK_FAILURE for an aname that does
// not parse or whose root is not `root` (*out untouched then); otherwise the
// new frame replaces *out. The buffer is sized for the rebuilt message,
// which may be longer than the client's.
TSK_ReturnStatus GenerateTAttachFrame(const ZARNUUID& root, const KOLM9PFrame& client,
                                      FramePtr* out);

}  // namespace KOLM9PUtil
