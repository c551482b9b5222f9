// The services of the manager's test probe (tests/manager/probe.cc), for
// the tests that boot it: its subject, its observers X and Y, the lines of
// its script that name them, and its connect lines to the manager.
#ifndef TESTS_MANAGER_PROBE_SERVICES_H_
#define TESTS_MANAGER_PROBE_SERVICES_H_

#include <string>

#include "manager/protocol.h"
#include "tests/support/objrun_session.h"

inline std::string Subject(const std::string& probe) { return probe + ".Items.S"; }
inline std::string Observer(const std::string& probe, const char* xy) {
  return probe + "." + xy + ".SMMSharedMemRegion.O";
}
// The script lines that name them; the observers let the manager queue 16
// answers each.
inline std::string Services(const std::string& probe) {
  return "subject " + Subject(probe) + "\nobserver " + Observer(probe, "X") + "\nobserver2 " +
         Observer(probe, "Y") + "\nmax 16\n";
}
// The probe joined to all three of the manager's services.
inline std::string ConnectLines(const std::string& probe) {
  return ConnectLine(Subject(probe), mgr::RequestRegionService) +
         ConnectLine(Subject(probe), mgr::RegisterRegionService) +
         ConnectLine(mgr::SendRegionService, Observer(probe, "X")) +
         ConnectLine(mgr::SendRegionService, Observer(probe, "Y"));
}

#endif  // TESTS_MANAGER_PROBE_SERVICES_H_
