// The base library's per-module log levels and its feature state. Levels live
// in a table of domains, each with a fixed list of modules; the process's
// domain is "kolm" with its 16 modules. Levels are plain values: written by
// commands and read by any thread without a lock.
#pragma once

// The modules of the "kolm" domain, in table order.
constexpr int KOLMLogNumModules = 16;
extern const char* const KOLMLogModules[KOLMLogNumModules];

// Sets the module's level; returns the level it had, or -1 when the domain or
// the module is unknown or the level is negative (nothing changes then).
int LogLevel_Set(const char* domain, const char* module, int level);
// The module's level, or -1 when the domain or the module is unknown.
int LogLevel_Get(const char* domain, const char* module);

// Sets the feature state up once per process (later calls do nothing):
// every feature switch starts off. Returns whether this call set it up.
bool FeatureState_Init();
bool FeatureState_IsInitialised();
