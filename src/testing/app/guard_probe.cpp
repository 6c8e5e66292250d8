// Stands in for the application in the guard's two-process test: takes the
// single-instance guard under HOME, says "ready", and reports the first
// wake-up it receives.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/logger/logger.h"
#include "app/single_instance/single_instance.h"
#include "client/paths.h"

int main() {
  tovalo_app::init_logger::install();
  auto paths = client::DaemonPaths::from_env();
  if (!paths) return 2;
  auto got = tovalo_app::single_instance::acquire(paths->data_dir, paths->data_dir + "/app.sock");
  if (!got) {
    std::fputs(got.error().report().c_str(), stderr);
    return 1;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  auto msg = got->incoming.recv_timeout(std::chrono::seconds(60));
  if (!msg) return 3;
  std::fputs("show\n", stdout);
  std::fflush(stdout);
  return 0;
}
