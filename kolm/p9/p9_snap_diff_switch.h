// The process's switch of the snapshot-difference file interface: walking a
// name in a snapshot directory that is no snapshot name opens a difference
// file only while it is on. Off until switched on. Stands in for the
// process manager's switch until the manager has one. Thread-safe.
#pragma once

bool P9SnapDiffFileEnabled();
void P9SetSnapDiffFileEnabled(bool enabled);
