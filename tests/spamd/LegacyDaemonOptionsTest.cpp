#include <gtest/gtest.h>

#include "options/LegacyRegistryImport.h"
#include "spamd/SpamdOptions.h"

namespace qelvar {
namespace {

// The import reaches the real daemon options through the adapter: the old command line sets
// the options it names.
TEST(LegacyDaemonOptions, TheOldCommandLineSetsTheDaemonOptions) {
  auto options = TZelGlobalOptions::Create<TSpamdOptions>(TOptionsCreateParams{sbdNever, true, "", 0, false});
  TLegacyDaemonOptionsOf<TSpamdOptions> adapter(*options);
  adapter.ParseCommandLine("-p 7830 --syslog=\"spamdLog.txt\" -m 3");
  EXPECT_EQ(options->ListenPort, 7830);
  EXPECT_EQ(options->MaxChildren, 3);
  EXPECT_EQ(adapter.SysLog(), options->SysLog);
}

}  // namespace
}  // namespace qelvar
