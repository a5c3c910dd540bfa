#include "platform/Process.h"

namespace qelvar::platform {

// The same on every system: the argument text of the settings is split here, and each back end
// hands the pieces to the new process unchanged (an argument vector on Linux, a command line
// quoted so that the C runtime reads the same pieces back on Windows).
std::vector<std::string> SplitArguments(const std::string& pText) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool inQuotes = false;
  for (char c : pText) {
    if (c == '"') {
      inQuotes = !inQuotes;
      inArgument = true;  // "" is an empty argument of its own
    } else if (!inQuotes && (c == ' ' || c == '\t')) {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      current.push_back(c);
      inArgument = true;
    }
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace qelvar::platform
