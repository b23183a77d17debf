// The context-server mode: the agent's read-only view of one analysis bundle over MCP.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tamberlow::app {

// Runs the mode with the arguments after "context-server"; returns the process's exit status.
int runContextServer(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err);

}  // namespace tamberlow::app
