/*
 * Leaves the socket as it is: the function sets nothing here.
 */
#include "platform/listener.h"

void allow_listener_rebind(std::uintptr_t) {}
