// Held periods: a period whose writer may yet die stays in the daemon, its
// chains, records and counters set aside untouched in one of
// held_period_slots slots, while the next period counts from an empty
// table as after reset_acct_hash. Swapping a slot with the table makes its
// period the one every listing walks (in a writer forked to write it
// again, or at the stop); swapped back, the table is as it was, but its
// index no longer finds records, so nothing is counted between the two
// swaps. Releasing a slot gives its memory back as a reset does.
#pragma once

// Ends the period as reset_acct_hash does, keeping it in slot, which is free.
void hold_acct_hash(unsigned slot);
void swap_held_period(unsigned slot);
void release_held_period(unsigned slot);
