// Installation at launch without a service manager: PrivilegedActions starts the helper (the
// application runs as root here), connects the client once, and a second call does nothing.
#include "HelperInstaller.h"
#include "PathlarkHelper.h"
#include "PrivilegedActions.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// In a build tree the helper's folder sits beside the programs: a directory of the helper's name
// is no program, and the real helper further on is taken.
TEST(HelperInstallerTest, BundledHelperTakesOnlyARegularProgram)
{
    unsetenv("PATHLARK_HELPER_BIN");
    int argc = 1;
    char name[] = "helper_install_test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const QString decoy =
        QCoreApplication::applicationDirPath() + QStringLiteral("/pathlark2helper");
    ASSERT_TRUE(QDir().mkpath(decoy));
    const QString found = HelperInstaller::bundledHelper();
    QDir(decoy).removeRecursively();
    EXPECT_EQ(found, QFileInfo(QStringLiteral(PATHLARK_HELPER_BIN)).canonicalFilePath());

    // Named directly, a directory is refused too.
    char tmpl[] = "/tmp/plbundleXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("PATHLARK_HELPER_BIN", tmpl, 1);
    EXPECT_EQ(HelperInstaller::bundledHelper(), QString());
    setenv("PATHLARK_HELPER_BIN", PATHLARK_HELPER_BIN, 1);
    EXPECT_EQ(HelperInstaller::bundledHelper(), QStringLiteral(PATHLARK_HELPER_BIN));
    unsetenv("PATHLARK_HELPER_BIN");
    rmdir(tmpl);
}

namespace
{

// The application's start-up step that needs the helper, with none reachable and none to start.
void startWithoutHelper(const std::string &dir)
{
    const std::string sock = dir + "/helper.sock";
    setenv("PATHLARK_HELPER_SOCKET", sock.c_str(), 1);
    setenv("PATHLARK_HELPER_BIN", "/nonexistent", 1);
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "helper_install_test";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // The alert is modal: read it as a user would, then dismiss it.
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            std::fprintf(stderr, "alert: %s / %s\n", qPrintable(box->text()),
                         qPrintable(box->informativeText()));
            box->buttons().front()->click();
        }
    });
    look.start(20);
    PrivilegedActions::shared().installHelper();
    std::fprintf(stderr, "still running\n");
}

} // namespace

// With no helper reachable and none to start, the application says that an administrator is
// needed and ends; nothing of it is left running.
TEST(PrivilegedActionsDeathTest, NoHelperShowsTheAlertAndEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char tmpl[] = "/tmp/plnohelperXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    EXPECT_EXIT(startWithoutHelper(dir), ::testing::ExitedWithCode(1),
                "alert: .*An admin login/password is required");
    // Neither a helper nor anything else was started on the application's behalf.
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (pid.toInt() > 0 && cmdline.open(QIODevice::ReadOnly))
            EXPECT_FALSE(cmdline.readAll().contains(QByteArray::fromStdString(dir)))
                << pid.toStdString();
    }
    testnet::run("rm -rf " + dir);
}
