// What the kernel stand-in's files share: kernel-object charges, armed
// failures and the spin locks the calling thread holds.
#pragma once

#include <string>

#include "kolm9p/kernel_services.h"

// A kernel object's share of a module's heap; null when it does not fit.
void* KOLM9PKernelCharge(TSK_HeapID heap);
void KOLM9PKernelUncharge(TSK_HeapID heap, void* charge);
// True, with the status to answer, when a test armed a failure of `call`
// that is due now.
bool KOLM9PKernelFailDue(const char* call, TSK_ReturnStatus* status);
// Whether the calling thread holds `lock`; *name is its name.
bool KOLM9PKernelHoldsSpinlock(TSK_SpinlockHandle lock, std::string* name);
// Whether the calling thread is a world that was asked to die.
bool KOLM9PKernelWorldDestroyed();
