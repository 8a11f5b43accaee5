// Small jobs of the connected run that keep state right which the protocol
// alone does not: settings the screens changed while signed in reach the
// server on the next pass.
#include "worker_internal.h"

void worker_maintain(quorvane_worker *w, quorvane_cs *cs, uint64_t now) {
    (void)now;
    // A user who hides their presence must not stay visible until the next sign-in.
    if (w->presence_dirty && quorvane_cs_set_presence_public(cs, w->presence_public) == 0) w->presence_dirty = 0;
}
