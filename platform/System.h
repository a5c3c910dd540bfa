#pragma once

namespace qelvar::platform {

// The few facts of the operating system that portable code must know as values: how paths are
// written and how executables are named. This header is the one place where the build's
// platform shows; everything else of the platform is chosen by the build system
// (platform/posix/ or platform/win32/).
#if defined(_WIN32)
inline constexpr char cPathDelimiter = '\\';
// Windows: paths may start with a drive ("C:"), "/" counts as a separator besides "\", and
// executables end in ".exe".
inline constexpr bool cWindows = true;
inline constexpr const char* cExecutableSuffix = ".exe";
#else
inline constexpr char cPathDelimiter = '/';
inline constexpr bool cWindows = false;
inline constexpr const char* cExecutableSuffix = "";
#endif

// Whether `c` separates the parts of a path here ("\" and "/" on Windows, "/" elsewhere).
constexpr bool IsPathDelimiter(char c) { return c == cPathDelimiter || c == '/'; }

}  // namespace qelvar::platform
