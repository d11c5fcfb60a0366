/* Runs a program for a test and collects what it did: exit status, signal, standard
 * output and standard error (part of zv_test_support). */
#ifndef ZV_RUN_COMMAND_H
#define ZV_RUN_COMMAND_H

#include <string>
#include <vector>

struct CommandResult {
    int exitCode = -1; /* -1 when it did not exit normally */
    int signal = 0;    /* the signal that ended it, 0 for none */
    std::string out;
    std::string err;
};

/* Runs argv[0] (a path) with argv and the test's environment changed by env: each
 * "NAME=value" sets NAME, each "-NAME" removes it. Standard input is /dev/null; cwd,
 * when given, is its working folder. After timeout_ms, grown with the machine's load
 * (LoadScaledMs), it is killed (signal is then SIGKILL) and a failure is reported to
 * GoogleTest. */
CommandResult RunCommand(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                         const std::string &cwd = std::string(), int timeout_ms = 30000);

#endif
