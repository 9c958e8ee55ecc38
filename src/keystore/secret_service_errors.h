// How the Secret Service back end sorts GLib and libsecret errors. Internal to
// the key store (it pulls in GLib); exposed so the sorting can be tested.
#pragma once

#include <glib.h>

#include "keystore/secret_service.h"

// The kind of a store error and its text without GDBus's remote-error prefix;
// a call cut off by the back end's own deadline says so.
KeychainError keychain_error_from(const GError* error);
