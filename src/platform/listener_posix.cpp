/*
 * Sets SO_REUSEADDR on the socket and ignores whether setsockopt succeeds.
 */
#include <sys/socket.h>

#include "platform/listener.h"

void allow_listener_rebind(std::uintptr_t socket) {
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}
