#include "cli/report.h"

#include "app/account_page.h"
#include "cli/output.h"

void report_error(const AppError& error) {
  write_stderr("kiv: " + error.text() + "\n");
  if (error.kind == ErrorKind::DeviceRemoved) {
    web_app_error_line();
  }
}
