/*
 * Prints errors to standard error, adding a web app line for removed devices.
 */
#include "cli/report.h"

#include "platform/console.h"
#include "relay/account_page.h"

void report_error(const AppError& error) {
  write_stderr("kiv: " + error.text() + "\n");
  if (error.kind == ErrorKind::DeviceRemoved) {
    web_app_error_line();
  }
}
