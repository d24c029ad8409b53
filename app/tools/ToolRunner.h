// The run machinery of the tool window, apart from its widgets: the table of tools, the state of
// a run (idle, resolving, running, stopping), the name resolution and source lookup before the
// tool starts, and the immutable context a tool runs with. Runs start, stop and end on the GUI
// thread; in between the tool runs on a serial queue of the run's own, polls the run's cancel
// state and waits only on the runner's condition, which Stop broadcasts. Nothing here waits on
// the GUI thread except a repeating tool's re-read of its panel between two listings.
#pragma once

#include "ActionMenu.h"
#include "AtomicBool.h"
#include "Condition.h"
#include "Mutex.h"
#include "nadr.h"

#include <QString>

#include <any>
#include <atomic>
#include <functional>
#include <memory>

class ActionWindow;
class ActionRun;
class QWidget;
class ToolPanel;

// What one run works on, fixed when its target is known: the tool reads this, never the
// window. A repeating tool gets a new context (with its panel read again) for each listing.
struct ToolRunContext {
    ActionMenu::ActionType tool = ActionMenu::ActionType::ACT_TRACE;
    // The host part of the host entry (empty for tools without one).
    QString host;
    // AF_INET or AF_INET6, as chosen for this run.
    int family = 0;
    // The name lookup time-out of the run, in milliseconds.
    int dnsTimeout = 0;
    // Tools that need an address: the resolved target, the address the system sends to it
    // from, that address's name and the interface it belongs to. Zero or empty otherwise.
    nadr address{};
    nadr sourceIp{};
    QString sourceName;
    QString sourceInterface;
    // The tool's options as its panel gave them when the run (or listing) started: the run's
    // own copy, which the window never touches again.
    std::any options;

    template <class T> std::shared_ptr<const T> optionsOf() const
    {
        if (const auto *held = std::any_cast<std::shared_ptr<const T>>(&options)) {
            return *held;
        }
        return std::make_shared<const T>();
    }
    // A private copy for a tool object that keeps its options as a mutable record.
    template <class T> std::shared_ptr<T> optionsCopy() const
    {
        return std::make_shared<T>(*optionsOf<T>());
    }
};

// The cancel state of one run: the tool of that run polls it, so a later run never revives an
// earlier one.
struct RunState {
    AtomicBool running{true};
    AtomicBool cancelled{false};
    // The privileged helper the run's program ran under went away, and the program with it.
    AtomicBool helperGone{false};
};

class ToolRunner;

// What a tool's run function gets: the run's context and its cancel state.
class ActionRun final
{
public:
    ActionRun(ToolRunner &runner, std::shared_ptr<RunState> state,
              std::shared_ptr<const ToolRunContext> context);

    const ToolRunContext &context() const { return *m_context; }

    // False once the run was stopped (Stop, a tool switch, the window closing).
    bool running() const { return m_state->running.value(); }
    bool cancelled() const { return m_state->cancelled.value(); }
    // Waits up to usecs on the runner's condition without holding its lock, returning early
    // when the run is stopped; the result is running(). Waits in short slices, since Stop
    // broadcasts without the lock and a wake-up may fall between a check and a wait.
    bool wait(int64_t usecs);
    // The same for a caller that holds mutex().
    bool waitLocked(int64_t usecs);
    // The lock and condition the run's tool and its helper queues share; Stop broadcasts.
    Mutex &mutex() const;
    Condition &condition() const;

    std::shared_ptr<RunState> state() const { return m_state; }

    // The run's program was lost with the privileged helper: the run ends as failed, and the
    // window says why. Any thread.
    void helperWentAway() { m_state->helperGone.value(true); }

    // A repeating tool's listing found that the run cannot go on (refused words, a missing
    // script): no further listing follows. Run queue.
    void endListings() { m_last_listing = true; }

private:
    friend class ToolRunner;
    ToolRunner &m_runner;
    bool m_last_listing = false;
    std::shared_ptr<RunState> m_state;
    std::shared_ptr<const ToolRunContext> m_context;
};

// One tool of the window: how its panel is made, how the panel is read into the tool's
// options (GUI thread), the run's copy of those options and how it runs (run queue). A tool
// without a run function is listed but shown as not available.
struct ToolDefinition {
    std::function<ToolPanel *(ActionWindow *, QWidget *parent)> makePanel;
    std::function<void(ActionWindow &)> setupPrefs;
    // The window's options record of the tool, copied for the run's context.
    std::function<std::any(ActionWindow &)> snapshot;
    std::function<void(ActionWindow &, ActionRun &)> run;
    // Repeating tools (Interfaces, Neighbours): refresh after each listing (GUI thread, reads
    // the panel again), whether to go on, and the pause between listings in seconds.
    std::function<void(ActionWindow &)> refresh;
    std::function<bool(const ToolRunContext &)> continuous;
    std::function<double(const ToolRunContext &)> interval;
};

class ToolRunner
{
public:
    enum class State { Idle, Resolving, Running, Stopping };

    // How a run's task ended, told to the client on the GUI thread.
    struct Outcome {
        std::shared_ptr<const ToolRunContext> context;
        // No address of the family was found for the host in time.
        bool resolutionFailed = false;
        // The system has no route to the resolved address: why, from the network layer.
        QString networkError;
        // The run was stopped before its tool ran (or while it did).
        bool stopped = false;
        // The tool's output should follow its end.
        bool scroll = false;
        // The privileged helper went away during the run (ActionRun::helperWentAway).
        bool helperGone = false;
    };

    // What the runner needs from its window.
    class Client
    {
    public:
        virtual ~Client() = default;
        // GUI thread: reads the tool's panel into its options and returns the run's copy
        // (again: before a repeating tool's next listing).
        virtual std::any readOptions(ActionMenu::ActionType tool, bool again) = 0;
        // Run queue: runs the tool.
        virtual void runTool(const ToolDefinition &def, ActionRun &run) = 0;
        // GUI thread: the run's task is done; the runner is idle again.
        virtual void runFinished(const Outcome &outcome) = 0;
    };

    // The name lookups before a run (the application's caches unless replaced). resolve is
    // false with `address` filled when an address of the family was found in time; busy when
    // the name's lookup was in flight elsewhere or the cache at its limit.
    struct Lookups {
        std::function<bool(const QString &host, int family, int msecs, nadr &address,
                           bool *busy)>
            resolve;
        std::function<QString(const nadr &address, int msecs)> addressName;
        static Lookups services();
    };

    explicit ToolRunner(Client &client, Lookups lookups = Lookups::services());
    ~ToolRunner();
    ToolRunner(const ToolRunner &) = delete;
    ToolRunner &operator=(const ToolRunner &) = delete;

    // Tools register before the first window opens; a later registration shows in windows
    // opened afterwards.
    static void registerTool(ActionMenu::ActionType tool, ToolDefinition definition);
    static ToolDefinition toolDefinition(ActionMenu::ActionType tool);
    // Tool properties of the table.
    static bool needsAddress(ActionMenu::ActionType tool);
    static bool followsEnd(ActionMenu::ActionType tool);
    static QString settingsPrefix(ActionMenu::ActionType tool);
    // Why the host part of the entry cannot start a run of `tool` ("" when it can): a leading
    // "-" would reach the tools' programs as an option, and a tool that needs an address
    // needs a text that could name a machine. `entry` is the trimmed entry, for the message.
    static QString refusal(ActionMenu::ActionType tool, const QString &host, const QString &entry);

    // GUI thread. Starts a run of `base.tool` for `base.host` (family and time-out filled;
    // the rest the runner finds): false, and nothing started, while a run is going or its
    // task has not ended, or when the tool has no run function.
    bool start(ToolRunContext base);
    // GUI thread. Ends the run's wait and marks it stopped; its task ends on its own and then
    // reports to the client. Does nothing when no run goes.
    void stop();
    // Stop by the user: the run also reads as cancelled. False when no run went.
    bool cancel();

    // Any thread.
    State state() const;
    // A run goes and has not been stopped.
    bool running() const { return m_running.value(); }
    // A run's task has not yet ended (it may be stopped already).
    bool busy() const { return m_busy.value(); }
    // The last run was stopped by the user.
    bool userCancelled() const { return m_user_cancelled.value(); }

    Mutex &mutex() { return m_mutex; }
    Condition &condition() { return m_condition; }

private:
    struct Task;
    void runTask(const std::shared_ptr<Task> &task);
    bool resolve(ActionRun &run, nadr &address);
    void runTool(const ToolDefinition &def, ActionRun &run);

    Client &m_client;
    const Lookups m_lookups;
    AtomicBool m_running;
    AtomicBool m_user_cancelled;
    AtomicBool m_busy;
    std::atomic<bool> m_resolving{false};
    std::shared_ptr<RunState> m_run;
    Mutex m_mutex;
    Condition m_condition;
};
