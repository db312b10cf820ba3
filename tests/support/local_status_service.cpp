// The local TLS stand-in for the game status service, as tests find it.
#include "support/local_status_service.h"

#include <cstdlib>
#include <fstream>

namespace presence::testing {

const LocalStatusService& LocalStatusService::get() {
  static const LocalStatusService service;
  return service;
}

LocalStatusService::LocalStatusService() {
  const char* dir = std::getenv("PRESENCE_STATUS_SERVICE_DIR");
  if (dir == nullptr) {
    problem_ = "PRESENCE_STATUS_SERVICE_DIR is not set; run the tests through ctest";
    return;
  }
  dir_ = dir;
  std::ifstream in(dir_ + "/ports");
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos)
      ports_[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
  if (ports_.empty()) problem_ = "no ports in " + dir_ + "/ports; is the status service running?";
}

std::string LocalStatusService::origin(const std::string& listener) const {
  return "https://localhost:" + std::to_string(ports_.at(listener));
}

}  // namespace presence::testing
