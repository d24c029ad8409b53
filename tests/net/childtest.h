// Running one test's body in a child process inside a network namespace: for tests whose whole
// process (Qt, resolver, helper client) has to live there. The parent starts the same executable
// again with a filter for the current test and an environment variable that marks the child; the
// parent's test passes only when the child's did.
#pragma once

#include <string>

namespace testnet
{

// The path of the running executable.
std::string selfPath();

// True in a child that runCurrentTestIn started with `env` set.
bool inChild(const char *env);

// Runs the current test again in a child process in namespace `ns` with `env`=1 and records a
// failure unless the child's test passed. With `resolvConf` given, the child sees that text as
// /etc/resolv.conf: a bind mount in the mount namespace of its own that "ip netns exec" gives it.
void runCurrentTestIn(const std::string &ns, const char *env, const std::string &resolvConf = {});

} // namespace testnet
