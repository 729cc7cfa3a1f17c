#pragma once

#include <cstdint>

// Injected failures of the log's syncs, cuts and abort records, for tests of the paths real disks
// take when one fails. Process-wide; nothing outside tests sets them.

namespace vedirivire::core::wal::faults {

// While set (an errno value; 0 clears it), every sync of log records fails with it.
void fail_syncs(int error);
// While set, the data sync of log records fails with it and the full sync after it
// would succeed.
void fail_data_syncs(int error);
// While set, cutting refused records back out of their file fails (the file is left
// as it is).
void fail_cuts(int error);
// While set, writing the abort records of refused transactions fails.
void fail_marks(int error);

int sync_failure();
int data_sync_failure();
int cut_failure();
int mark_failure();

// The syncs of log files the process has made so far.
std::uint64_t syncs_made();

}  // namespace vedirivire::core::wal::faults
