#pragma once

// Files beside the fake daemon and the fake update tool (tests/service/main.cpp) through which
// a test tells them what to do and learns what they did.
namespace qelvar::testing {

// One line: "answer" (the default: answers PING and CHECK), "silent" (runs, never listens),
// "usage" (ends with 64 and a usage text), "crash" (ends with 2 and an error text), "norules"
// (ends with "no rules" unless its --configpath holds a *.cf file, then answers), "busy"
// (answers, but while its busy file exists beside it, it keeps every answer back until the file
// is gone, burning processor time meanwhile unless the file says "idle"), "deaf" (listens, but
// resets every connection at once and ignores interrupts: it holds its port without ever
// answering), "parent" (answers, after starting a child in its group that outlives it, whose
// process ID it writes to kFakeSpamdChildFile; Linux only).
// For the daemon object's own tests also: "exit N [text]" (the text, "\n" a line break, on
// standard output for 0, else on standard error; ends with N), "abort [text]" (the text on
// standard error, then ends by abort(): a crash), "stay [text]" (the text on
// standard error, then runs without listening), "interruptible" (ends with 0 at an interrupt),
// "stubborn" (ignores interrupts), "record" (writes its arguments and working folder, ends
// with 0). Several lines: the Nth start follows line N, later starts the last line.
inline constexpr const char* kFakeSpamdModeFile = "fake-spamd.mode";
// Written by "record": one "[argument]" line per argument.
inline constexpr const char* kFakeSpamdArgumentsFile = "fake-spamd.arguments";
// Written by "record": the working folder as the daemon sees it.
inline constexpr const char* kFakeSpamdFolderFile = "fake-spamd.folder";
// "fake-spamd.ready.<pid>": written once a fake daemon listens (or has decided to stay silent,
// or handles interrupts as its mode says).
inline constexpr const char* kFakeSpamdReadyPrefix = "fake-spamd.ready.";
// "fake-spamd.busy.<pid>": while it exists, the daemon of that process ID in the mode "busy"
// answers nothing, and burns processor time unless the file says "idle".
inline constexpr const char* kFakeSpamdBusyPrefix = "fake-spamd.busy.";
// Written by "parent": the process ID of its child.
inline constexpr const char* kFakeSpamdChildFile = "fake-spamd.child";
// One line per start of a fake daemon.
inline constexpr const char* kFakeSpamdStartsFile = "fake-spamd.starts";
// One line: "exit N [text]", "install" or "hang".
inline constexpr const char* kFakeUpdateModeFile = "fake-sa-update.mode";
// One line per run of the fake update tool.
inline constexpr const char* kFakeUpdateRunsFile = "fake-sa-update.runs";

// A child for the internet test's time limit, run by the test in a network and mount namespace
// of its own whose resolver never answers: "--slow-resolver-child wait" looks names up and
// prints how the look-up ended; "--slow-resolver-child stop FILE" does the same, and makes the
// service's stop request as soon as FILE exists (the resolver has been asked).
inline constexpr const char* kSlowResolverChild = "--slow-resolver-child";

}  // namespace qelvar::testing
