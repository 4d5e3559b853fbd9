// KOLMObjStoreInit: builds the one storage back end of a server from its
// parameters and from where the process runs. Called once by the server's
// Init; not thread-safe for the same server.
#pragma once

#include "kolm/runtime/status.h"

class KOLMPlatform;
class KOLMStoreContext;

namespace KOLMObjStoreBackend {
class Backend;
}

// *backend gets the new back end as soon as it is built, before it is
// initialised, so a failed initialisation leaves it there (not yet attached
// to the server or the platform) for the server to end and destroy. Kinds
// this build does not have give TSK_NOT_SUPPORTED and no back end.
// `lower` is the lower file system's server of a layered server, else null.
TSK_ReturnStatus KOLMObjStoreInit(KOLMStoreContext* server, KOLMPlatform* platform, bool flag,
                                  KOLMStoreContext* lower, KOLMObjStoreBackend::Backend** backend);

// Builds the layered back end of `server` over `lower` into *backend (before
// it initialises, as above) and initialises it. The back end holds the
// caller's reference on `lower` from then on.
using KOLMLayeredBackendFactory = TSK_ReturnStatus (*)(KOLMStoreContext* server,
                                                       KOLMStoreContext* lower,
                                                       KOLMObjStoreBackend::Backend** backend);
// Installed by the volume layer, which the layered back end lives in; until
// then a layered server gets TSK_NOT_SUPPORTED. Any thread.
void KOLMSetLayeredBackendFactory(KOLMLayeredBackendFactory factory);
