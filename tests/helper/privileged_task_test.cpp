// The application side over the real helper: PrivilegedTask (output on the main thread, in
// order; termination through the helper), the lsof listing, and starting the helper without a
// service manager.
#include "HelperInstaller.h"
#include "HelperProcess.h"
#include "LsofListing.h"
#include "PathlarkHelper.h"
#include "PrivilegedTask.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

using helpertest::HelperProcess;
using helpertest::testProgPath;

namespace
{

struct Calls : PrivilegedTaskDelegate {
    std::vector<std::string> events;
    std::optional<int> statusHeard; // the task's exit status when hasTerminated came
    void willTerminate(PrivilegedTask &, int32_t pid) override
    {
        events.push_back("will " + std::to_string(pid));
    }
    void hasTerminated(PrivilegedTask &task, int32_t pid) override
    {
        events.push_back("has " + std::to_string(pid));
        statusHeard = task.exitStatus();
    }
};

// Runs the main thread's events until done() or the deadline.
template <class F> bool spinUntil(F done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class PrivilegedTaskTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static char name[] = "privileged_task_test";
        static char *argv[] = {name, nullptr};
        static int argc = 1;
        s_stateDir = "/tmp/plstate" + testnet::uniqueToken();
        setenv("XDG_STATE_HOME", s_stateDir.c_str(), 1);
        s_app = new QCoreApplication(argc, argv);
        s_ns = new testnet::ScopedNetns("ptk");
        s_helper = new HelperProcess(s_ns->name());
        ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(s_helper->socket())));
    }
    static void TearDownTestSuite()
    {
        delete s_helper;
        delete s_ns;
        testnet::run("rm -rf " + s_stateDir);
    }

    static QCoreApplication *s_app;
    static testnet::ScopedNetns *s_ns;
    static HelperProcess *s_helper;
    static std::string s_stateDir;
};

QCoreApplication *PrivilegedTaskTest::s_app = nullptr;
testnet::ScopedNetns *PrivilegedTaskTest::s_ns = nullptr;
HelperProcess *PrivilegedTaskTest::s_helper = nullptr;
std::string PrivilegedTaskTest::s_stateDir;

const QString kProg = QString::fromStdString(testProgPath());

} // namespace

TEST_F(PrivilegedTaskTest, TcpdumpLinesArriveInOrderAndTerminateLeavesNothing)
{
    testnet::ScopedNetns peer("ptp");
    const std::string a =
        testnet::joinNamespaces(*s_ns, "pa", "10.99.202.1/24", peer, "pb", "10.99.202.2/24").a;

    auto calls = std::make_shared<Calls>();
    auto task = std::make_shared<PrivilegedTask>(calls);
    QString output;
    ASSERT_TRUE(task->launch(QStringLiteral("/usr/bin/tcpdump"),
                             {QStringLiteral("-l"), QStringLiteral("-n"), QStringLiteral("-i"),
                              QString::fromStdString(a), QStringLiteral("icmp")},
                             QStringLiteral("r"), SIGINT, [&](const QString &text) {
                                 EXPECT_EQ(QThread::currentThread(), s_app->thread());
                                 output += text;
                             }));
    const int32_t pid = task->pid();
    ASSERT_GT(pid, 0);
    // tcpdump prints "listening on" on its standard error, merged into the pipe, once ready.
    ASSERT_TRUE(spinUntil([&] { return output.contains(QStringLiteral("listening on")); },
                          std::chrono::seconds(15)))
        << output.toStdString();
    testnet::run(peer.exec() + "ping -c 5 -i 0.2 -W 1 10.99.202.1 >/dev/null 2>&1");
    const QRegularExpression request(QStringLiteral("ICMP echo request, id \\d+, seq (\\d+)"));
    auto seqs = [&] {
        std::vector<int> out;
        auto it = request.globalMatch(output);
        while (it.hasNext())
            out.push_back(it.next().captured(1).toInt());
        return out;
    };
    ASSERT_TRUE(spinUntil([&] { return seqs().size() >= 5; }, std::chrono::seconds(10)))
        << output.toStdString();
    EXPECT_EQ(seqs(), (std::vector<int>{1, 2, 3, 4, 5}));

    task->terminate(SIGKILL);
    EXPECT_EQ(calls->events, (std::vector<std::string>{"will " + std::to_string(pid),
                                                       "has " + std::to_string(pid)}));
    EXPECT_EQ(calls->statusHeard, SIGKILL); // the wait status of a child the signal ended
    EXPECT_EQ(task->pid(), 0);
    EXPECT_NE(kill(pid, 0), 0); // killed and reaped: no process, not even a zombie
    task->terminate(SIGKILL);   // a second terminate does nothing
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(calls->events.size(), 2u);
}

TEST_F(PrivilegedTaskTest, AChildThatEndsByItselfIsReapedAndReported)
{
    auto calls = std::make_shared<Calls>();
    auto task = std::make_shared<PrivilegedTask>(calls);
    QString output;
    ASSERT_TRUE(
        task->launch(kProg, {QStringLiteral("lines"), QStringLiteral("3"), QStringLiteral("50")},
                     QStringLiteral("r"), SIGINT, [&](const QString &text) { output += text; }));
    const int32_t pid = task->pid();
    ASSERT_TRUE(spinUntil([&] { return task->pid() == 0; }, std::chrono::seconds(10)));
    spinUntil([&] { return output.count(QLatin1Char('\n')) >= 3; }, std::chrono::seconds(5));
    EXPECT_EQ(output, QStringLiteral("line 0\nline 1\nline 2\n"));
    EXPECT_EQ(calls->events, (std::vector<std::string>{"will " + std::to_string(pid),
                                                       "has " + std::to_string(pid)}));

    // How it ended, as a wait status, is known to the delegate when it hears of the end.
    const struct {
        QStringList args;
        int status;
    } ends[] = {
        {{QStringLiteral("lines"), QStringLiteral("1"), QStringLiteral("0")}, 0},
        {{QStringLiteral("exit"), QStringLiteral("3")}, 3 << 8},
        {{QStringLiteral("signal"), QString::number(SIGTERM)}, SIGTERM},
    };
    for (const auto &e : ends) {
        auto heard = std::make_shared<Calls>();
        auto ended = std::make_shared<PrivilegedTask>(heard);
        ASSERT_TRUE(
            ended->launch(kProg, e.args, QStringLiteral("r"), SIGINT, [](const QString &) {}));
        ASSERT_TRUE(spinUntil([&] { return ended->pid() == 0; }, std::chrono::seconds(10)));
        EXPECT_EQ(heard->statusHeard, e.status) << e.args.join(' ').toStdString();
        EXPECT_EQ(ended->exitStatus(), e.status) << e.args.join(' ').toStdString();
    }
}

TEST_F(PrivilegedTaskTest, ArgumentZeroIsTheLastPathComponentAndUtf8IsCarriedOver)
{
    auto task = std::make_shared<PrivilegedTask>();
    QString output;
    ASSERT_TRUE(task->launch(kProg, {QStringLiteral("argv"), QStringLiteral("x y")},
                             QStringLiteral("r"), SIGINT,
                             [&](const QString &text) { output += text; }));
    ASSERT_TRUE(
        spinUntil([&] { return output.endsWith(QLatin1Char('\n')); }, std::chrono::seconds(10)));
    EXPECT_EQ(output, QStringLiteral("helper_testprog argv x y\n"));

    // A character split across two reads arrives whole, not as replacement characters.
    auto split = std::make_shared<PrivilegedTask>();
    QStringList chunks;
    ASSERT_TRUE(split->launch(kProg, {QStringLiteral("utf8split")}, QStringLiteral("r"), SIGINT,
                              [&](const QString &text) { chunks << text; }));
    ASSERT_TRUE(spinUntil([&] { return chunks.join(QString()).endsWith(QLatin1Char('\n')); },
                          std::chrono::seconds(10)));
    EXPECT_EQ(chunks.join(QString()), QStringLiteral("caf\u00e9\n"));
    EXPECT_GE(chunks.size(), 2); // it did come in two reads
}

TEST_F(PrivilegedTaskTest, FailuresAndANeverLaunchedTask)
{
    auto calls = std::make_shared<Calls>();
    auto task = std::make_shared<PrivilegedTask>(calls);
    task->terminate(SIGKILL);
    EXPECT_TRUE(calls->events.empty());
    EXPECT_FALSE(
        task->launch(QStringLiteral("/"), {}, QStringLiteral("r"), SIGINT, [](const QString &) {}));
    EXPECT_FALSE(task->launch(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("id")}, QStringLiteral("r"),
                              SIGINT, [](const QString &) {}));
    EXPECT_FALSE(task->launch(kProg, {QStringLiteral("cat")}, QStringLiteral("x"), SIGINT,
                              [](const QString &) {}));
    EXPECT_EQ(task->pid(), 0);
    EXPECT_TRUE(calls->events.empty());

    // Mode "w": the task keeps the input end and runs until terminated.
    auto writer = std::make_shared<PrivilegedTask>(calls);
    ASSERT_TRUE(writer->launch(kProg, {QStringLiteral("cat")}, QStringLiteral("w"), SIGTERM,
                               [](const QString &) {}));
    EXPECT_GE(writer->inputFd(), 0);
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_GT(writer->pid(), 0);
    writer->terminate(SIGTERM);
    EXPECT_EQ(calls->events.size(), 2u);
}

TEST_F(PrivilegedTaskTest, LsofListingThroughTheHelper)
{
    EXPECT_EQ(LsofListing::commandLine(QStringLiteral("tcp")),
              QStringLiteral("EXECUTE /usr/bin/lsof -Pan -i tcp"));
    // A connection made inside the helper's namespace, held by this process.
    int listener = -1, client = -1, accepted = -1;
    uint16_t port = 0;
    {
        testnet::Enter in(s_ns->name());
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        accepted = accept(listener, nullptr, nullptr);
    }
    bool found = false;
    for (const LsofTcpRecord &r : LsofListing::tcp())
        if (r.pid == getpid() && r.remote.port == port && r.state == QLatin1String("ESTABLISHED"))
            found = true;
    EXPECT_TRUE(found);
    close(accepted);
    close(client);
    close(listener);
}

// The helper killed while a task runs: its child goes with the helper, the task ends and says
// so, and the helper started afterwards is never asked about a pid of the one before.
TEST_F(PrivilegedTaskTest, AKilledHelperEndsTheTaskAndNoLaterHelperIsAsked)
{
    auto calls = std::make_shared<Calls>();
    auto task = std::make_shared<PrivilegedTask>(calls);
    std::atomic<bool> ready{false};
    ASSERT_TRUE(
        task->launch(kProg, {QStringLiteral("ready")}, QStringLiteral("r"), SIGINT,
                     [&](const QString &text) { ready = ready || text.contains("ready"); }));
    const int32_t pid = task->pid();
    ASSERT_TRUE(spinUntil([&] { return ready.load(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(task->helperLost());
    s_helper->killNow();
    ASSERT_TRUE(spinUntil([&] { return task->pid() == 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(task->helperLost());
    EXPECT_EQ(calls->events, (std::vector<std::string>{"will " + std::to_string(pid),
                                                       "has " + std::to_string(pid)}));
    // Gone, or a zombie waiting for whoever inherited it.
    const auto ended = [pid] {
        const std::string stat = testnet::procFile(std::to_string(pid), "stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
    };
    EXPECT_TRUE(spinUntil(ended, std::chrono::seconds(10)));
    s_helper->restart();
    task->terminate(9); // the user's Stop afterwards: nothing left to do
    EXPECT_EQ(calls->events.size(), 2u);
    // The helper started again serves the application and was never asked about that pid.
    EXPECT_TRUE(PathlarkHelper::shared()
                    .send(QStringLiteral("EXECUTE ") + kProg + QStringLiteral(" echo back"))
                    .startsWith(QStringLiteral("Success: back")));
    EXPECT_EQ(s_helper->log().find("not a child of this helper"), std::string::npos)
        << s_helper->log();
}

TEST(HelperInstallerTest, ARootApplicationStartsTheHelperItself)
{
    char tmpl[] = "/tmp/plinstXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const QString sock = QString::fromStdString(dir + "/helper.sock");
    setenv("PATHLARK_HELPER_BIN", helpertest::helperPath().c_str(), 1);
    EXPECT_EQ(HelperInstaller::bundledHelper(), QString::fromStdString(helpertest::helperPath()));
    EXPECT_FALSE(HelperInstaller::answers(sock));
    QString why;
    ASSERT_TRUE(HelperInstaller::bless(sock, &why)) << why.toStdString();
    EXPECT_TRUE(HelperInstaller::answers(sock));
    EXPECT_TRUE(HelperInstaller::bless(sock, &why)); // already running: nothing more to do
    {
        helperclient::HelperClient c;
        ASSERT_TRUE(c.start(sock.toStdString()));
        EXPECT_EQ(c.pktapCreate("lo"), "");
        c.shutdown();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (HelperInstaller::answers(sock) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(HelperInstaller::answers(sock));
    unsetenv("PATHLARK_HELPER_BIN");
    testnet::run("rm -rf " + dir);
}
