// Points at which the tests kill the collector, to show that no moment of
// its work can lose or double a period. NETTAL_COLLECT_KILL_AT names one
// point, or "name@n" its n-th pass; reaching it sends SIGKILL to the
// collector itself. Unset, a point costs one test.
#pragma once

void test_point(const char *name);
