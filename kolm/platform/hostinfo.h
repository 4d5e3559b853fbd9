// Host facts of the base library: CPU count, user name, host type.
#pragma once

#include <string>

// CPUs this process may run on.
unsigned Hostinfo_NumCPUs();
// Name of the effective user ("uid<N>" when it has no passwd entry).
std::string Hostinfo_GetUser();
// True only on the hypervisor host; plain Linux everywhere here.
bool HostType_OSIsTSK();
// Makes HostType_OSIsTSK answer `onHost` (tests of the hypervisor-host paths).
void HostType_SetOSIsTSKForTest(bool onHost);
