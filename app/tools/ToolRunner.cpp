// The tool window's run machinery: the tool table, start and stop, the name resolution and
// source lookup before a tool runs, repeating listings and the report of a run's end.
#include "ToolRunner.h"

#include "CacheDNS.h"
#include "MainThread.h"
#include "Names.h"
#include "NetworkDevices.h"
#include "Strings.h"
#include "ToolUtil.h"
#include "WrapDispatchQueue.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <array>
#include <chrono>

namespace
{

Mutex tools_mutex; // guards toolTable()
std::array<ToolDefinition, ActionMenu::COUNT> &toolTable()
{
    static std::array<ToolDefinition, ActionMenu::COUNT> table;
    return table;
}

// The longest a tool or the run task sleeps between checks of its run's state: Stop must take
// effect within about a tenth of a second however long the tool's own time-out is.
constexpr int64_t WAIT_SLICE_USEC = 50000;

// The pause before asking the name cache again about a name whose lookup is in flight.
constexpr int64_t RESOLVE_RETRY_USEC = 100000;

// The runner's lookups before a run: Stop ends their wait at once.
template <typename T>
std::optional<T> lookupWhileRunning(ActionRun &run, const QString &queue, std::function<T()> work)
{
    return toolutil::whileRunning<T>([&run] { return run.running(); }, queue, std::move(work));
}

// Whether `host` could name a machine: an address literal, or dot-separated labels of letters,
// digits, '-' and '_' (with an optional final dot) whose last label is not all digits, which
// would be a malformed address such as 999.1.1.1. Anything else would only reach the resolver
// as a query no server can answer.
bool plausibleHost(const QString &host)
{
    if (Names::stringToAddress(host)) {
        return true;
    }
    if (host.contains(QLatin1Char(':'))) {
        // An IPv6 address, perhaps with a zone ("fe80::1%eth0"), left to the resolver.
        static const QRegularExpression address(
            QStringLiteral("^[0-9A-Fa-f:.]+(%[A-Za-z0-9_.-]+)?$"));
        return address.match(host).hasMatch();
    }
    QString name = host;
    if (name.endsWith(QLatin1Char('.'))) {
        name.chop(1);
    }
    if (name.isEmpty()) {
        return false;
    }
    const QStringList labels = name.split(QLatin1Char('.'));
    for (const QString &label : labels) {
        if (label.isEmpty()) {
            return false;
        }
        for (const QChar c : label) {
            if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('_')) {
                return false;
            }
        }
    }
    bool digitsOnly = true;
    for (const QChar c : labels.last()) {
        digitsOnly = digitsOnly && c.isDigit();
    }
    return !digitsOnly;
}

} // namespace

// ---- ActionRun

ActionRun::ActionRun(ToolRunner &runner, std::shared_ptr<RunState> state,
                     std::shared_ptr<const ToolRunContext> context)
    : m_runner(runner), m_state(std::move(state)), m_context(std::move(context))
{
}

Mutex &ActionRun::mutex() const
{
    return m_runner.mutex();
}

Condition &ActionRun::condition() const
{
    return m_runner.condition();
}

bool ActionRun::waitLocked(int64_t usecs)
{
    using steady = std::chrono::steady_clock;
    const steady::time_point deadline = steady::now() + std::chrono::microseconds(usecs);
    while (running()) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now()).count();
        if (left <= 0) {
            break;
        }
        condition().wait(mutex(), std::min(left, WAIT_SLICE_USEC));
    }
    return running();
}

bool ActionRun::wait(int64_t usecs)
{
    return mutex().acquire_block([&] { return waitLocked(usecs); });
}

// ---- Tool table

void ToolRunner::registerTool(ActionMenu::ActionType tool, ToolDefinition definition)
{
    tools_mutex.acquire_block(
        [&] { toolTable()[size_t(ActionMenu::raw(tool))] = std::move(definition); });
}

ToolDefinition ToolRunner::toolDefinition(ActionMenu::ActionType tool)
{
    return tools_mutex.acquire_block([&] { return toolTable()[size_t(ActionMenu::raw(tool))]; });
}

bool ToolRunner::needsAddress(ActionMenu::ActionType tool)
{
    switch (tool) {
    case ActionType::ACT_TRACE:
    case ActionType::ACT_PING:
    case ActionType::ACT_PORTSCAN:
    case ActionType::ACT_NETSCAN:
    case ActionType::ACT_LOCATION:
        return true;
    default:
        return false;
    }
}

bool ToolRunner::followsEnd(ActionMenu::ActionType tool)
{
    switch (tool) {
    case ActionType::ACT_TRACE:
    case ActionType::ACT_PING:
    case ActionType::ACT_PORTSCAN:
    case ActionType::ACT_TCPDUMP:
        return true;
    default:
        return false;
    }
}

QString ToolRunner::settingsPrefix(ActionMenu::ActionType tool)
{
    static const char *const prefixes[ActionMenu::COUNT] = {
        "TRACE_",      "PING_",    "WHOIS_",   "DNS_",        "ASN_",    "PORTSCAN_",
        "INTERFACES_", "NETSTAT_", "NETSCAN_", "NEIGHBOURS_", "LOCATE_", "TCPDUMP_"};
    return QString::fromLatin1(prefixes[ActionMenu::raw(tool)]);
}

// ---- Host text

QString ToolRunner::refusal(ActionMenu::ActionType tool, const QString &host,
                            const QString &entry)
{
    const auto tr = [](const char *text) {
        return QCoreApplication::translate("ActionWindow", text);
    };
    if (host.startsWith(QLatin1Char('-'))) {
        // The tools hand the host to programs that would read it as an option.
        return tr("Refused host %1: a host name or address cannot begin with \"-\".\n")
            .arg(quoted(host));
    }
    if (needsAddress(tool) && host.isEmpty()) {
        return tr("No host: enter a host name or IP address.\n");
    }
    if (needsAddress(tool) && !plausibleHost(host)) {
        return tr("Refused host %1: it is not a host name or IP address.\n").arg(quoted(entry));
    }
    return {};
}

// ---- Runner

ToolRunner::Lookups ToolRunner::Lookups::services()
{
    Lookups l;
    // The one place a host name becomes an address for a run: the application's name cache.
    l.resolve = [](const QString &host, int family, int msecs, nadr &address, bool *busy) {
        return CacheDNS::shared().lookupName(host, family, msecs, address, busy);
    };
    l.addressName = [](const nadr &address, int msecs) {
        return getHostByAddress(address, msecs, false);
    };
    return l;
}

ToolRunner::ToolRunner(Client &client, Lookups lookups)
    : m_client(client), m_lookups(std::move(lookups))
{
}

ToolRunner::~ToolRunner()
{
    // The owner frees the runner only once its task has ended (busy() false).
    stop();
}

ToolRunner::State ToolRunner::state() const
{
    if (!m_busy.value()) {
        return State::Idle;
    }
    if (!m_running.value()) {
        return State::Stopping;
    }
    return m_resolving.load() ? State::Resolving : State::Running;
}

struct ToolRunner::Task {
    ToolDefinition def;
    std::shared_ptr<ActionRun> run;
};

bool ToolRunner::start(ToolRunContext base)
{
    if (m_busy.value()) {
        return false;
    }
    const ToolDefinition def = toolDefinition(base.tool);
    if (!def.run) {
        return false;
    }
    base.options = m_client.readOptions(base.tool, false);
    base.address = {};
    base.sourceIp = {};
    base.sourceName.clear();
    base.sourceInterface.clear();

    m_busy.value(true);
    m_user_cancelled.value(false);
    m_resolving.store(needsAddress(base.tool));
    m_running.value(true);
    m_run = std::make_shared<RunState>();
    auto task = std::make_shared<Task>();
    task->def = def;
    task->run = std::make_shared<ActionRun>(
        *this, m_run, std::make_shared<const ToolRunContext>(std::move(base)));
    WrapDispatchQueue(QStringLiteral("pathlark.actionwindow")).async([this, task] {
        runTask(task);
    });
    return true;
}

void ToolRunner::stop()
{
    m_running.value(false);
    if (m_run) {
        m_run->running.value(false);
    }
    m_condition.broadcast();
}

bool ToolRunner::cancel()
{
    if (!m_running.value()) {
        return false;
    }
    m_user_cancelled.value(true);
    if (m_run) {
        m_run->cancelled.value(true);
    }
    stop();
    return true;
}

bool ToolRunner::resolve(ActionRun &run, nadr &address)
{
    using steady = std::chrono::steady_clock;
    const QString host = run.context().host;
    const int family = run.context().family;
    const steady::time_point deadline =
        steady::now() + std::chrono::milliseconds(run.context().dnsTimeout);
    struct Answer {
        bool failed = true;
        bool busy = false;
        nadr addr{};
    };
    const auto lookup = m_lookups.resolve;
    for (;;) {
        const int msecs = int(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now())
                   .count()));
        const std::optional<Answer> found = lookupWhileRunning<Answer>(
            run, QStringLiteral("pathlark.resolve"), [lookup, host, family, msecs] {
                Answer a;
                a.failed = lookup(host, family, msecs, a.addr, &a.busy);
                return a;
            });
        if (!found) {
            return true; // stopped
        }
        if (!found->failed) {
            address = found->addr;
            return false;
        }
        // The name's lookup is still in flight (an earlier run's, another window's) or the
        // cache is at its lookup limit: that is no answer yet, so ask again until the DNS
        // time-out has passed.
        if (!found->busy || steady::now() >= deadline) {
            return true;
        }
        if (!run.wait(RESOLVE_RETRY_USEC)) {
            return true;
        }
    }
}

void ToolRunner::runTask(const std::shared_ptr<Task> &task)
{
    ActionRun &run = *task->run;
    Outcome outcome;
    if (needsAddress(run.context().tool)) {
        nadr address{};
        outcome.resolutionFailed = resolve(run, address);
        m_resolving.store(false);
        if (!run.running()) {
            outcome.stopped = true;
        } else if (!outcome.resolutionFailed) {
            ToolRunContext ctx = run.context();
            if (net_getsourceaddress(&ctx.sourceIp, address) != 0) {
                outcome.networkError = QString::fromUtf8(getlastnetworkerror());
            } else {
                const nadr source = ctx.sourceIp;
                const int msecs = ctx.dnsTimeout;
                const auto name = m_lookups.addressName;
                ctx.sourceName = lookupWhileRunning<QString>(
                                     run, QStringLiteral("pathlark.sourcename"),
                                     [name, source, msecs] { return name(source, msecs); })
                                     .value_or(QString());
                ctx.sourceInterface = NetworkDevices::getsourceinterface(address);
                ctx.address = address;
                run.m_context = std::make_shared<const ToolRunContext>(std::move(ctx));
            }
        }
    }
    if (!outcome.stopped && !outcome.resolutionFailed && outcome.networkError.isEmpty()) {
        runTool(task->def, run);
        outcome.scroll = followsEnd(run.context().tool);
    }
    outcome.context = run.m_context;
    outcome.helperGone = run.m_state->helperGone.value();
    main_async([this, outcome] {
        // The run's state ends with its task: the end step of the window sees it stopped.
        stop();
        m_busy.value(false);
        m_client.runFinished(outcome);
    });
}

void ToolRunner::runTool(const ToolDefinition &def, ActionRun &run)
{
    if (!def.refresh || !def.continuous) {
        m_client.runTool(def, run);
        return;
    }
    // Repeating listings: list, let the panel refresh the options, wait out the interval.
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        m_client.runTool(def, run);
        // A stopped run or a last listing needs no fresh look at the panel.
        if (!run.running() || run.cancelled() || run.m_last_listing) {
            break;
        }
        std::any options;
        const ActionMenu::ActionType tool = run.context().tool;
        main_sync([&] { options = m_client.readOptions(tool, true); });
        ToolRunContext next = run.context();
        next.options = std::move(options);
        run.m_context = std::make_shared<const ToolRunContext>(std::move(next));
        if (!def.continuous(run.context())) {
            break;
        }
        const double seconds = def.interval ? def.interval(run.context()) : 1.0;
        const int64_t rest =
            int64_t(seconds * 1e6) - std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count();
        if (rest > 0 && !run.wait(rest)) {
            break;
        }
        if (run.cancelled()) {
            break;
        }
    }
}
