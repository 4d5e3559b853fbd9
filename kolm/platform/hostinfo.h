// Host facts of the base library: CPU count, user name, host type.
#pragma once

#include <cstdint>
#include <string>

// CPUs this process may run on.
unsigned Hostinfo_NumCPUs();
// Name of the effective user ("uid<N>" when it has no passwd entry).
std::string Hostinfo_GetUser();
// The uid of the user named `name` in the passwd database, or of a name that
// is a decimal uid; false when there is no such user. Blocks on the name
// service: call it from a helper thread.
bool Hostinfo_GetUserId(const std::string& name, uint32_t* uid);
// True only on the hypervisor host; plain Linux everywhere here.
bool HostType_OSIsTSK();
// Makes HostType_OSIsTSK answer `onHost` (tests of the hypervisor-host paths).
void HostType_SetOSIsTSKForTest(bool onHost);
