#pragma once

#include <cstdint>

namespace e2e {

// A socket of the given type (SOCK_STREAM or SOCK_DGRAM, optionally or'ed with
// SOCK_NONBLOCK) bound to 127.0.0.1 on a port of the system's choosing, which
// is written to *port. Returns -1, with nothing left open, on failure.
int BindLoopback(int type, uint16_t* port);

}  // namespace e2e
