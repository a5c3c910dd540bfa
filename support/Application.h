#pragma once

#include <string>

namespace qelvar {

// The names under which the program reports itself in its logs. Safe for concurrent use by
// multiple threads.
struct TApplication {
  // The application's title, set by the service host before it creates its handlers
  // ("Velmoor" for the service); empty until then.
  static std::string Title();
  static void SetTitle(const std::string& pTitle);

  // The application name: the running executable's file name without extension ("qelvar"),
  // worked out once. SetName replaces it process-wide (tools and tests); an empty name is kept
  // as empty.
  static std::string Name();
  static void SetName(const std::string& pName);
  // Back to the name taken from the executable.
  static void ResetName();

  // The program's four-part file version, "1.0.0.0".
  static std::string FileVersion();
  // "64 Bit Edition" or "32 Bit Edition": the width of the program's build.
  static std::string Edition();
};

}  // namespace qelvar
