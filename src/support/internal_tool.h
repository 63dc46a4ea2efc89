#pragma once
// The internal-tool mode: "run-internal-tool TOOL [ARGS...]" runs TOOL with ARGS as a child
// process, its standard streams passed through, and ends with the tool's exit status.

#include <QStringList>

inline constexpr const char* INTERNAL_TOOL_COMMAND = "run-internal-tool";

// True when the first argument after the program name is the command word.
bool is_internal_tool_command(int argc, char** argv);

// Runs the tool: argv[2] is its path, argv[3...] its arguments. Returns the process's exit
// status: the tool's own code when it exits, 1 when there is no tool path, it cannot be
// started or it crashes. Needs no Qt application and sets nothing up.
int run_internal_tool(int argc, char** argv);
