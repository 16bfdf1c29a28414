#pragma once
// Starting a program that lives on by itself (a TEF manager program, say): the caller does not
// wait for it, and it is reaped when it ends so that no zombie is left behind.
//
//   StartDetachedProcess({"/opt/tef/gerenciador"});
//
// The child gets the same start as TProcess's (default signal dispositions, empty mask, stdin
// from /dev/null, this process's stdout, stderr and environment), no shell in between.
#include <string>
#include <vector>

// Starts argv[0] with the arguments argv[1..]; a name without '/' is searched on PATH. Throws
// std::invalid_argument for an empty argv and std::system_error when it cannot start.
void StartDetachedProcess(const std::vector<std::string>& argv);
