// The body of the kolmd and kolmtool mains: log set-up, the fiber runtime,
// then the manager's GetArgs, Init, WaitForExit or HandleCmds, Exit.
#pragma once

// `daemon`: kolmd, which runs with --daemon unless a role option is given.
// Returns the process's exit code: 1 when GetArgs or Init fails (and, in the
// tool, when a command fails), else 0.
int KOLMManagerMain(int argc, char** argv, bool daemon);
