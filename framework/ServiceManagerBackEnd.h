#pragma once

#include <cstdint>
#include <string>

#include "framework/ServiceUtils.h"

// What ServiceUtils.cpp asks of the service manager's back end: framework/systemd/ on
// Linux, framework/scm/ (the Service Control Manager) on Windows, chosen by the build.
namespace qelvar::service_backend {

enum class TServiceRequest { srStart, srStop, srPause, srContinue };

// Asks for one change of state without waiting for it: 0 or an error code.
std::uint32_t SendRequest(const std::string& pServiceName, const std::string& pMachineName, TServiceRequest pRequest);
// Sets the start type of an installed service (nothing else).
void ApplyStartupType(const std::string& pServiceName, TServiceStartupType pStartupType, const std::string& pMachineName);

// Records why a change failed for TServiceControl::LastError; always false.
bool Failed(std::uint32_t pCode, std::string pText);

}  // namespace qelvar::service_backend
