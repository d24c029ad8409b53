// Installation at launch without a service manager: PrivilegedActions starts the helper (the
// application runs as root here), connects the client once, and a second call does nothing.
#include "HelperInstaller.h"
#include "PathlarkHelper.h"
#include "PrivilegedActions.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

TEST(PrivilegedActionsTest, InstallsOnceAndConnects)
{
    char tmpl[] = "/tmp/plinstXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string sock = dir + "/helper.sock";
    setenv("PATHLARK_HELPER_SOCKET", sock.c_str(), 1);
    setenv("PATHLARK_HELPER_BIN", PATHLARK_HELPER_BIN, 1);
    setenv("XDG_STATE_HOME", dir.c_str(), 1);

    PrivilegedActions &actions = PrivilegedActions::shared();
    EXPECT_FALSE(actions.m_blessed);
    ASSERT_TRUE(actions.installHelper());
    EXPECT_TRUE(actions.m_blessed);
    EXPECT_TRUE(PathlarkHelper::shared().connected());
    EXPECT_EQ(PathlarkHelper::shared().send(QStringLiteral("EXECUTE /usr/bin/nothing")),
              QStringLiteral("Failed(-1): program not allowed: /usr/bin/nothing"));

    // Once installed, a second call neither installs nor connects again, even with nothing to
    // install from.
    setenv("PATHLARK_HELPER_BIN", "/nonexistent", 1);
    EXPECT_TRUE(actions.installHelper());
    EXPECT_TRUE(PathlarkHelper::shared().connected());

    PathlarkHelper::shared().shutdown();
    EXPECT_FALSE(PathlarkHelper::shared().connected());
    EXPECT_EQ(PathlarkHelper::shared().send(QStringLiteral("EXECUTE /usr/bin/lsof -Pan -i tcp")),
              QString());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (HelperInstaller::answers(QString::fromStdString(sock)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(HelperInstaller::answers(QString::fromStdString(sock)));
    testnet::run("rm -rf " + dir);
}
