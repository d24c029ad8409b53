// Re-running the current test in a child process inside a namespace.
#include "childtest.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace testnet
{

std::string selfPath()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

bool inChild(const char *env)
{
    return getenv(env) != nullptr;
}

void runCurrentTestIn(const std::string &ns, const char *env, const std::string &resolvConf)
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_NE(info, nullptr);
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const std::string self = selfPath();
    ASSERT_FALSE(self.empty());
    std::string dir;
    std::string mount;
    if (!resolvConf.empty()) {
        char tmpl[] = "/tmp/plchildXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/resolv.conf") << resolvConf;
        mount = "mount --bind " + dir + "/resolv.conf /etc/resolv.conf && ";
    }
    const std::string cmd = "ip netns exec " + ns + " sh -c '" + mount + "exec env " + env + "=1 " +
                            self + " --gtest_filter=" + name + "'";
    std::string out;
    const int rc = run(cmd + " 2>&1", &out);
    if (!dir.empty()) {
        run("rm -rf " + dir);
    }
    EXPECT_EQ(rc, 0) << out;
    if (rc != 0 || out.find("[  PASSED  ] 1 test") == std::string::npos) {
        ADD_FAILURE() << "child did not pass:\n" << out;
    }
}

} // namespace testnet
