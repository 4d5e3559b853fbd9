// The help table of the text commands of the manager and the servers: what
// "help" prints. Documentation only: no dispatcher reads it, so it may name
// words no dispatcher knows and leave out dispatched ones. Read-only.
#pragma once

#include <cstddef>

// A usage or description may span lines; descriptions are indented by three
// spaces and end with a line feed. A row without a description has null.
struct KOLMCmdHelpEntry {
  const char* name;
  const char* usage;
  const char* description;
};

// Row 0 is the header row "Generic"; the rows end with one of three nulls.
constexpr size_t KOLMCmdHelpTableRows = 136;
extern const KOLMCmdHelpEntry KOLMCmdHelpTable[KOLMCmdHelpTableRows + 1];
