#pragma once

namespace qelvar {

// The web listener's defaults, shared by the service's settings and the listener. The port is one
// no common service uses (none in the system's list of services, none a monitoring exporter is
// known to take); its last three digits are the SpamAssassin daemon's 783.
inline constexpr int kDefaultWebPort = 9783;
inline constexpr const char* kDefaultWebListenAddress = "127.0.0.1:9783";
inline constexpr const char* kDefaultWebAllowedIPs = "127.0.0.1,::1";

}  // namespace qelvar
