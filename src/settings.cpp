// Storage of the process-wide settings, kept apart from the core's main so
// that the tests and benchmarks link the rooms without the daemon.
#include "settings.h"

nettald_settings settings;
std::time_t start_time;
