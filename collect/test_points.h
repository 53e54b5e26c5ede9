// Points at which the tests kill the collector, to show that no moment of
// its work can lose or double a period. Built in test builds only
// (NETTALD_TEST_POINTS); elsewhere a point is nothing. There,
// NETTAL_COLLECT_KILL_AT names one point, or "name@n" its n-th pass;
// reaching it sends SIGKILL to the collector itself.
#pragma once

#ifdef NETTAL_TEST_POINTS
void test_point(const char *name);
#else
inline void
test_point(const char *)
{
}
#endif
