// The process's descriptor budget: the limit is raised to what the system allows, listening
// sockets leave a share of it to connections, and one spare descriptor lets a listener that
// finds the table full refuse its waiting clients instead of leaving them hanging.
#pragma once
#include "tamsel/result.h"

namespace tamsel::net {

// Raises the soft limit on open descriptors to the hard one; the error when that fails.
Status raiseDescriptorLimit();

// The lowest descriptor number a listening socket may not have: the last quarter of the limit
// (at least kConnectionReserve descriptors) stays for connections and their splice pipes. New
// descriptors take the lowest free number, so a socket at or above it means the rest is in use.
inline constexpr int kConnectionReserve = 64;
int listenCeiling();

// Opens the spare descriptor if it is not open; done before the table can be full.
void keepReserve();

// For a listener whose accept failed with a full table: frees the spare, accepts and closes the
// connections waiting on fd until none is left, and takes the spare again. Returns how many
// were refused.
int refuseWaiting(int fd);

// Makes room in the process's descriptor table for `more` descriptors beyond those open now, in
// one step. The kernel grows the table by doubling as descriptors are opened, and in a process
// with several threads each growth waits for a grace period of the kernel's read-copy-update
// (milliseconds each): a batch of thousands of sockets would wait that many times over.
void growDescriptorTable(int more);

// Whether an accept error means the table (the process's or the system's) is full.
bool tableFull(int err);

}  // namespace tamsel::net
