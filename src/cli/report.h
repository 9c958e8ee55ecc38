// The one place where a failure becomes output: "kiv: {error}" on standard
// error, and for a removed device a second line that points to the web app.
#pragma once

#include "error.h"

void report_error(const AppError& error);
