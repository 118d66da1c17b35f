/*
 * Reports empty facts and no open problem, whatever drive is asked about.
 */
#include "drive_facts.h"

namespace mirrane::share {

DriveFacts ReadDriveFacts(const std::string&, const SystemRoots&) {
  return {};
}

std::string DriveOpenProblem(const std::string&, const SystemRoots&) {
  return {};
}

}  // namespace mirrane::share
