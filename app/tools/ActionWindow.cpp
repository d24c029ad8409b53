// The tool window: layout and life cycle, host history, tool switching, output text, saving,
// starting and stopping runs through the window's tool runner, the end step, outside requests.
// A little over 800 lines: what is left is the window's own (controls, menus, sheets, saving,
// the queue of outside requests); the run machinery is in ToolRunner.
#include "ActionWindow.h"
#include "ui_ActionWindow.h"

#include "Controls.h"
#include "Defaults.h"
#include "WindowFrame.h"
#include "Files.h"
#include "HelpViewer.h"
#include "ListEditor.h"
#include "MainThread.h"
#include "SavePanel.h"
#include "MapTrajectories.h"
#include "Names.h"
#include "Strings.h"
#include "TextView.h"
#include "ToolPanel.h"
#include "SettingsSnapshot.h"
#include "Shell.h"
#include "Sheets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <optional>
#include <sys/socket.h>

namespace
{

// Windows opened since start: only ever grows, so a new window never reuses a number.
int window_count = 0;

} // namespace

int ActionWindow::windowCount()
{
    return window_count;
}

// ---- Window load and close

ActionWindow::ActionWindow(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::ActionWindow>())
{
    ui->setupUi(this);
    m_host_label = ui->m_host_label;
    m_hostname = ui->m_hostname;
    m_use_ipv6 = ui->m_use_ipv6;
    m_function = ui->m_function;
    m_action = ui->m_action;
    m_controls = ui->m_controls;
    m_progressbar = ui->m_progressbar;
    m_header_status = ui->m_header_status;
    m_header_start = ui->m_header_start;
    m_header_stop = ui->m_header_stop;
    m_header_busy = ui->m_header_busy;
    m_header_down = ui->m_header_down;
    m_scroller = ui->m_text;
    m_base_title = windowTitle();

    // 1. The output view: the newest lines only, both scrollers.
    m_scroller->setBounds(MAX_OUTPUT_LINES, KEEP_OUTPUT_LINES);
    m_scroller->setCenterOnScroll(false);

    // 2. The tool pop-up.
    ActionMenu::shared().build(m_function);

    // 3. One panel per tool; tools this build lacks get a panel that says so.
    for (int i = 0; i < ActionMenu::COUNT; ++i) {
        const ActionType tool = *ActionMenu::fromRaw(i);
        const ToolDefinition def = ToolRunner::toolDefinition(tool);
        ToolPanel *panel = nullptr;
        if (def.makePanel && def.run) {
            panel = def.makePanel(this, m_controls);
        }
        if (panel == nullptr) {
            panel = new UnavailablePanel(this, tool, ToolRunner::settingsPrefix(tool), m_controls);
        }
        panel->setParent(m_controls);
        panel->hide();
        m_panels[size_t(i)] = panel;
    }

    connect(m_action, &QPushButton::clicked, this, [this] { performAction(); });
    connect(m_hostname->lineEdit(), &QLineEdit::returnPressed, this, [this] { changeHostname(); });
    connect(m_function, QOverload<int>::of(&QComboBox::activated), this,
            [this](int index) { changeFunction(index); });
    connect(m_header_start, &QToolButton::clicked, this, [this] {
        if (!m_runner.running()) {
            doFunction();
        }
    });
    connect(m_header_stop, &QToolButton::clicked, this, [this] { doCancelled(); });
    connect(m_header_down, &QToolButton::clicked, this, [this] { scrollDown(); });
    buildMenu();

    // 4.-8.
    loadPrefs();
    incrementTitle();
    WindowFrame::setAutosaveName(this, windowTitle());
    enableHeaderControls();
    AddListener(ACTION_KEY, this);
}

ActionWindow::~ActionWindow()
{
    if (!m_closed) {
        RemoveListener(ACTION_KEY, this);
    }
    removeAssociatedObjects(this);
}

void ActionWindow::buildMenu()
{
    QMenu *menu = menuBar()->addMenu(tr("Output"));
    auto add = [&](const QString &title, const QKeySequence &keys, int tag, auto slot) {
        QAction *item = menu->addAction(title);
        item->setShortcut(keys);
        item->setData(tag);
        connect(item, &QAction::triggered, this, slot);
        if (tag != 0) {
            m_tagged_items << item;
        }
        return item;
    };
    add(tr("Save"), QKeySequence::Save, 0, [this] { saveDocument(); });
    add(tr("Save As…"), QKeySequence::SaveAs, 0, [this] { saveDocumentAs(); });
    menu->addSeparator();
    add(tr("Clear Output"), QKeySequence(Qt::CTRL | Qt::Key_K), 0, [this] { performClearText(); });
    add(tr("Scroll to End"), QKeySequence(Qt::CTRL | Qt::Key_End), 0, [this] { scrollDown(); });
    menu->addSeparator();
    add(tr("Edit Host List…"), {}, TAG_EDIT_HOSTS, [this] { editHostList(); });
    add(tr("Edit DNS Servers…"), {}, TAG_EDIT_DNS, [this] { editDNSList(); });
    add(tr("Edit Whois Servers…"), {}, TAG_EDIT_WHOIS, [this] { editWhoisList(); });
    menu->addSeparator();
    // F1 belongs to the main menu's "Pathlark Help": one key, one command.
    add(tr("Network Tools Help"), QKeySequence(), 0, [this] { helpAction(); });
    connect(menu, &QMenu::aboutToShow, this, [this] {
        for (QAction *item : std::as_const(m_tagged_items)) {
            item->setEnabled(validateMenuItem(item->data().toInt()));
        }
    });
}

void ActionWindow::closeEvent(QCloseEvent *event)
{
    windowWillClose();
    event->accept();
    hide();
    freeWhenDone();
}

void ActionWindow::windowWillClose()
{
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_closing = true;
    RemoveListener(ACTION_KEY, this);
    m_requests.clear();
    m_start_pending = false;
    doCancelled();
    savePrefs();
    if (m_shown_panel != nullptr) {
        m_shown_panel->viewWillDisappear();
    }
    Shell::shared().toolWindowClosed(this);
}

void ActionWindow::freeWhenDone()
{
    if (m_closing && !m_runner.busy() && m_capture_handlers.load() == 0) {
        m_closing = false;
        deleteLater();
    }
}

void ActionWindow::captureHandlerAdded()
{
    ++m_capture_handlers;
}

void ActionWindow::captureHandlerRemoved()
{
    if (--m_capture_handlers == 0) {
        // The window is alive here: it waits for this very count before it goes.
        QPointer<ActionWindow> self(this);
        main_async([self] {
            if (self) {
                self->freeWhenDone();
            }
        });
    }
}

// ---- Settings

void ActionWindow::loadPrefs()
{
    Defaults &d = Defaults::shared();
    m_use_ipv6->setChecked(d.loadBool(QStringLiteral("ACTION_UseIPv6"), false));
    const qint64 stored = d.loadInteger(QStringLiteral("ACTION_Function"), 0);
    // A stored value that names no tool (a hand-edited file) selects the traceroute.
    const std::optional<ActionType> tool = (stored >= 0 && stored < ActionMenu::COUNT)
                                               ? ActionMenu::fromRaw(int(stored))
                                               : std::nullopt;
    m_function->setCurrentIndex(ActionMenu::raw(tool.value_or(ActionType::ACT_TRACE)));
    if (const std::optional<QStringList> hosts =
            d.loadStringArray(QStringLiteral("ACTION_Hosts"))) {
        QStringList list;
        for (const QString &h : *hosts) {
            const QString t = trim(h);
            if (!t.isEmpty() && !list.contains(t) && list.size() < MAX_HOST_NAMES) {
                list << t;
            }
        }
        m_hostname->clear();
        m_hostname->addItems(list);
        if (!list.isEmpty()) {
            m_hostname->setCurrentIndex(0);
        }
    }
    setFunction();
}

void ActionWindow::savePrefs()
{
    Defaults &d = Defaults::shared();
    d.saveBool(QStringLiteral("ACTION_UseIPv6"), m_use_ipv6->isChecked());
    d.saveInteger(QStringLiteral("ACTION_Function"), m_function->currentIndex());
    d.saveStringArray(QStringLiteral("ACTION_Hosts"), items(m_hostname));
}

void ActionWindow::incrementTitle()
{
    ++window_count;
    if (window_count >= 2) {
        setWindowTitle(m_base_title + QStringLiteral(" (") + QString::number(window_count) +
                       QStringLiteral(")"));
    } else {
        setWindowTitle(m_base_title);
    }
}

// ---- Tool switch and header

void ActionWindow::updateHostEntryDefaults()
{
    m_host_label->setText(tr("Host:"));
    m_hostname->lineEdit()->setPlaceholderText(tr("Enter a name or IP address"));
}

ToolPanel *ActionWindow::panel(ActionMenu::ActionType tool) const
{
    return m_panels[size_t(ActionMenu::raw(tool))];
}

ToolPanel *ActionWindow::shownPanel() const
{
    return m_shown_panel;
}

void ActionWindow::setFunction()
{
    m_action->setText(m_function->currentText());
    m_host_label->show();
    m_hostname->show();
    m_use_ipv6->hide();
    m_progressbar->hide();
    updateHostEntryDefaults();
    setTitleStatus(QString());

    if (m_shown_panel != nullptr) {
        m_shown_panel->viewWillDisappear();
        m_controls->layout()->removeWidget(m_shown_panel);
        m_shown_panel->hide();
        m_shown_panel = nullptr;
    }
    m_function_index =
        ActionMenu::fromRaw(m_function->currentIndex()).value_or(ActionType::ACT_TRACE);

    switch (m_function_index) {
    case ActionType::ACT_TRACE:
    case ActionType::ACT_PING:
    case ActionType::ACT_LOCATION:
        m_use_ipv6->show();
        break;
    case ActionType::ACT_WHOIS:
    case ActionType::ACT_DNSLOOKUP:
    case ActionType::ACT_ASNLOOKUP:
        break;
    case ActionType::ACT_PORTSCAN:
        m_use_ipv6->show();
        m_progressbar->show();
        break;
    case ActionType::ACT_NETSCAN:
        m_host_label->setText(tr("Network:"));
        m_use_ipv6->show();
        break;
    case ActionType::ACT_INTERFACES:
    case ActionType::ACT_NETSTAT:
    case ActionType::ACT_NEIGHBOURS:
    case ActionType::ACT_TCPDUMP:
        m_host_label->hide();
        m_hostname->hide();
        break;
    }

    ToolPanel *shown = panel(m_function_index);
    m_controls->layout()->addWidget(shown);
    shown->show();
    m_shown_panel = shown;
    shown->viewWillAppear();
    // A tool this build lacks cannot start; Stop stays possible while a run goes.
    m_action->setEnabled(shown->available() || m_runner.running());
    m_header_start->setEnabled(!m_runner.running() && shown->available());
}

void ActionWindow::enableHeaderControls()
{
    const bool running = m_runner.running();
    const bool available = m_shown_panel == nullptr || m_shown_panel->available();
    m_header_start->setEnabled(!running && available);
    m_header_stop->setEnabled(running);
    m_header_busy->setVisible(running);
    m_header_busy->setRange(0, running ? 0 : 1);
}

void ActionWindow::setTitleStatus(const QString &status)
{
    QPointer<ActionWindow> self(this);
    main_async([self, status] {
        if (!self) {
            return;
        }
        QString text = self->m_function->currentText();
        if (!status.isEmpty()) {
            text += QStringLiteral(" : ") + status;
        }
        self->m_header_status->setText(text);
    });
}

void ActionWindow::updateProgressBar(double value, int64_t usec)
{
    QPointer<ActionWindow> self(this);
    auto work = [self, value, usec] {
        if (!self || self->m_prog_last_update.elapsed() < usec) {
            return;
        }
        const int v = int(value);
        if (self->m_progressbar->value() != v) {
            self->m_progressbar->setValue(v);
        }
        self->m_prog_last_update = Timeval();
    };
    if (isMainThread()) {
        work();
    } else {
        main_async(work);
    }
}

void ActionWindow::changeFunction(int index)
{
    if (index == ActionMenu::raw(m_function_index)) {
        return;
    }
    if (m_runner.running()) {
        stop();
    }
    setFunction();
    m_scroller->clear();
}

bool ActionWindow::validateMenuItem(int tag) const
{
    switch (tag) {
    case TAG_EDIT_HOSTS:
        return !m_hostname->isHidden();
    case TAG_EDIT_DNS:
        return m_function_index == ActionType::ACT_DNSLOOKUP &&
               panel(ActionType::ACT_DNSLOOKUP)->serverListEnabled();
    case TAG_EDIT_WHOIS:
        return m_function_index == ActionType::ACT_WHOIS &&
               panel(ActionType::ACT_WHOIS)->serverListEnabled();
    default:
        return true;
    }
}

// ---- Host history

void ActionWindow::updateHostCombo(const QString &host)
{
    const QString trimmed = trim(host);
    if (trimmed.isEmpty()) {
        return;
    }
    const int found = m_hostname->findText(trimmed, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found >= 0) {
        m_hostname->removeItem(found);
    }
    m_hostname->insertItem(0, trimmed);
    while (m_hostname->count() > MAX_HOST_NAMES) {
        m_hostname->removeItem(MAX_HOST_NAMES);
    }
    m_hostname->setCurrentIndex(0);
    m_hostname->setEditText(trimmed);
}

void ActionWindow::editHostList()
{
    if (!m_hostname->isHidden()) {
        listEditor(m_hostname, this, tr("Host names"));
    }
}

void ActionWindow::editDNSList()
{
    if (QComboBox *servers = panel(ActionType::ACT_DNSLOOKUP)->serverList()) {
        listEditor(servers, this, tr("DNS servers"));
    }
}

void ActionWindow::editWhoisList()
{
    if (QComboBox *servers = panel(ActionType::ACT_WHOIS)->serverList()) {
        listEditor(servers, this, tr("Whois servers"));
    }
}

// ---- Output text

void ActionWindow::setText(const QString &text, bool append, bool scroll)
{
    main_sync([&] { writeText(text, append, scroll); });
}

void ActionWindow::writeText(const QString &text, bool append, bool scroll)
{
    using Scroll = BoundedOutputView::Scroll;
    const Scroll where = scroll ? Scroll::Follow : Scroll::ToStart;
    if (append) {
        m_scroller->appendText(text, where);
        return;
    }
    QString out = text;
    if (Defaults::shared().loadBool(QStringLiteral("PREFS_ShowTimestamp"), true)) {
        out = unix_date_format(m_elapsed_time.tv().tv_sec) + QStringLiteral("\n") + text;
    }
    m_scroller->replaceText(out, where);
}

QString ActionWindow::outputText() const
{
    return m_scroller->toPlainText();
}

void ActionWindow::performClearText()
{
    m_scroller->clear();
    Broadcast(MAPCLEAR_KEY, {}, true);
}

void ActionWindow::scrollDown()
{
    scrollToLastLine(m_scroller);
}

// ---- Saving

QString ActionWindow::proposedSaveName() const
{
    if (m_document) {
        return QFileInfo(m_document->toLocalFile()).fileName();
    }
    return m_function->currentText() + QStringLiteral("-") + tr("Untitled") +
           QStringLiteral(".txt");
}

void ActionWindow::saveDocumentAs()
{
    openSavePanel(this, m_save_panel,
                  {tr("Save Output"), tr("Text files (*.txt)"), QStringLiteral("txt"), m_document,
                   proposedSaveName(), [this] { return outputText(); },
                   [this](const QUrl &url) { m_document = url; },
                   [this](const QString &why) {
                       showSheet(tr("The output could not be saved"), why);
                   }});
}

void ActionWindow::saveDocument()
{
    if (m_document && !SaveAsTextFile(*m_document, outputText())) {
        return;
    }
    saveDocumentAs();
}

void ActionWindow::helpAction()
{
    HelpViewer::openPage(QStringLiteral("tools"));
}

// ---- Sheets

void ActionWindow::showSheet(const QString &message, const QString &informative)
{
    m_sheet = showAlertSheet(this, message, informative);
}

void ActionWindow::networkErrorAlert(const QString &message)
{
    if (!isMainThread()) {
        QPointer<ActionWindow> self(this);
        main_async([self, message] {
            if (self) {
                self->networkErrorAlert(message);
            }
        });
        return;
    }
    m_run_failed = true;
    stop();
    showSheet(tr("Network error"), tr("A network error has been encountered") +
                                       QStringLiteral("\n\n") + quoted(message));
}

namespace
{
QString cannotFindText(const QString &host, int family)
{
    const QString lead = family == AF_INET6
                             ? ActionWindow::tr("Cannot find IPv6 address for host:")
                             : ActionWindow::tr("Cannot find IP address for host:");
    return lead + QStringLiteral(" ") + quoted(host);
}
} // namespace

void ActionWindow::cannotFindName(const QString &host, int family)
{
    if (!isMainThread()) {
        QPointer<ActionWindow> self(this);
        main_async([self, host, family] {
            if (self) {
                self->cannotFindName(host, family);
            }
        });
        return;
    }
    m_run_failed = true;
    stop();
    showSheet(tr("Cannot find address for host"), cannotFindText(host, family));
}

void ActionWindow::refuseRun(const QString &why)
{
    m_scroller->setPlainText(why);
    m_run_failed = true;
    setTitleStatus(tr("Failed"));
}

QString ActionWindow::endStatus() const
{
    if (m_runner.userCancelled()) {
        return tr("Cancelled");
    }
    if (m_run_failed) {
        return tr("Failed");
    }
    return m_end_status.isEmpty() ? tr("Completed") : m_end_status;
}

void ActionWindow::setEndStatus(const QString &status)
{
    // Queued before the run's end step, which the runner queues after the task returns.
    QPointer<ActionWindow> self(this);
    main_async([self, status] {
        if (self) {
            self->m_end_status = status;
        }
    });
}

void ActionWindow::setRunFailed()
{
    // On the GUI thread at once: a stop that follows shows the run as failed.
    if (isMainThread()) {
        m_run_failed = true;
        return;
    }
    QPointer<ActionWindow> self(this);
    main_async([self] {
        if (self) {
            self->m_run_failed = true;
        }
    });
}

// ---- Runs

void ActionWindow::setPreferences(ActionMenu::ActionType tool)
{
    const ToolDefinition def = ToolRunner::toolDefinition(tool);
    if (def.setupPrefs) {
        def.setupPrefs(*this);
    }
}

void ActionWindow::doFunction()
{
    if (doCancelled()) {
        return;
    }
    if (m_closing) {
        return;
    }
    if (m_runner.busy()) {
        // The stopped run has not finished its end step: start once it has.
        m_start_pending = true;
        return;
    }
    const ActionType tool = m_function_index;
    if (!panel(tool)->available()) {
        return;
    }
    const QString entry = m_hostname->currentText();
    const QString host = m_hostname->isHidden() ? QString() : trim(::host(entry));
    if (const QString why = ToolRunner::refusal(tool, host, trim(entry)); !why.isEmpty()) {
        refuseRun(why);
        return;
    }

    m_run_failed = false;
    m_end_status.clear();
    m_scroller->clear();
    setTitleStatus(host);
    m_action->setText(tr("Stop"));
    m_action->setEnabled(true);

    ToolRunContext context;
    context.tool = tool;
    context.host = host;
    context.family = m_use_ipv6->isChecked() ? AF_INET6 : AF_INET;
    if (const std::optional<nadr> literal = Names::stringToAddress(::host(entry))) {
        context.family = literal->family == AF_INET6 ? AF_INET6 : AF_INET;
        m_use_ipv6->setChecked(context.family == AF_INET6);
    }
    context.dnsTimeout = SettingsSnapshot::current()->dnsTimeout;
    m_elapsed_time = Timeval();
    // Reads the panel into the tool's options (readOptions) before the run's task starts.
    if (!m_runner.start(std::move(context))) {
        setFunction();
    }
    enableHeaderControls();
}

std::any ActionWindow::readOptions(ActionMenu::ActionType tool, bool again)
{
    const ToolDefinition def = ToolRunner::toolDefinition(tool);
    if (!again) {
        setPreferences(tool);
    } else if (def.refresh) {
        def.refresh(*this);
    }
    return def.snapshot ? def.snapshot(*this) : std::any();
}

void ActionWindow::runTool(const ToolDefinition &def, ActionRun &run)
{
    def.run(*this, run);
}

void ActionWindow::runFinished(const ToolRunner::Outcome &outcome)
{
    if (!outcome.networkError.isEmpty()) {
        networkErrorAlert(outcome.networkError);
    } else if (!outcome.stopped) {
        endStep(outcome);
        return;
    }
    runEnded();
}

void ActionWindow::endStep(const ToolRunner::Outcome &outcome)
{
    const ToolRunContext &ctx = *outcome.context;
    if (outcome.resolutionFailed) {
        cannotFindName(ctx.host, ctx.family);
    } else {
        updateHostCombo(ctx.host);
    }
    if (m_function_index == ctx.tool) {
        if (outcome.resolutionFailed) {
            // The sheet goes when dismissed; the output keeps the reason beside the run.
            setText(cannotFindText(ctx.host, ctx.family), true, false);
        }
        if (outcome.helperGone) {
            m_run_failed = true;
            setText(QLatin1Char('\n') +
                        tr("The privileged helper went away: the run ended with it."),
                    true, false);
        }
        setText(QStringLiteral("\nElapsed (sec): ") +
                    QString::asprintf("%.3f", double(m_elapsed_time.elapsed()) / 1e6),
                true, outcome.scroll);
        stop();
    } else {
        m_scroller->clear();
    }
    runEnded();
}

void ActionWindow::runEnded()
{
    if (m_closing) {
        freeWhenDone();
        return;
    }
    enableHeaderControls();
    if (m_start_pending) {
        m_start_pending = false;
        doFunction();
        return;
    }
    if (!m_requests.isEmpty()) {
        const Request next = m_requests.takeFirst();
        runExternal(next.name, next.host, next.ipVersion, next.extra);
    }
}

void ActionWindow::stop()
{
    m_runner.stop();
    enableHeaderControls();
    // The panel is rebuilt first, so the header keeps "Completed" after the tool's name. The
    // rebuild starts the interface pop-up afresh; the user's choice stays for the next run.
    ToolPanel *before = m_shown_panel;
    QComboBox *interfaces = before != nullptr ? before->interfaceList() : nullptr;
    const int chosenIndex = interfaces != nullptr ? interfaces->currentIndex() : -1;
    const QString chosen = interfaces != nullptr ? interfaces->currentText() : QString();
    setFunction();
    if (interfaces != nullptr && m_shown_panel == before && chosenIndex >= 0) {
        // The first two items are fixed; the names after them may have been rebuilt.
        const int again = chosenIndex < 2 ? chosenIndex : interfaces->findText(chosen);
        if (again >= 0) {
            interfaces->setCurrentIndex(again);
        }
    }
    setTitleStatus(endStatus());
}

bool ActionWindow::doCancelled()
{
    if (!m_runner.cancel()) {
        return false;
    }
    stop();
    return true;
}

// ---- Outside requests

void ActionWindow::listenForMessage(const QString &key, const BusObject &object)
{
    if (key != ACTION_KEY || m_closing) {
        return;
    }
    std::optional<ActionArgs> args;
    if (const auto *a = std::any_cast<ActionArgs>(&object)) {
        args = *a;
    } else if (const auto *p = std::any_cast<std::shared_ptr<ActionArgs>>(&object)) {
        if (*p) {
            args = **p;
        }
    }
    if (!args) {
        return;
    }
    const std::optional<QString> name = ActionMenu::shared().actionToName(args->action);
    if (!name) {
        return;
    }
    show();
    raise();
    activateWindow();
    if (doCancelled()) {
        return;
    }
    runExternal(*name, args->host, args->ipVersion, args->extra);
}

QString ActionWindow::listenDescription() const
{
    return QStringLiteral("ActionWindow: ACTION_KEY");
}

void ActionWindow::runExternal(const QString &name, const QString &host, const QString &ipVersion,
                               const QMap<QString, QString> &extra)
{
    if (m_closing) {
        return;
    }
    if (m_runner.busy()) {
        // Waits, in order, for the end step of the run that is finishing.
        m_requests.append({name, host, ipVersion, extra});
        return;
    }
    const std::optional<ActionType> tool = ActionMenu::shared().nameToAction(name);
    if (!tool) {
        return;
    }
    m_hostname->setEditText(host);
    m_use_ipv6->setChecked(ipVersion == QLatin1String("6"));
    m_function->setCurrentIndex(ActionMenu::raw(*tool));
    setFunction();
    panel(*tool)->applyExternal(ipVersion, extra);
    doFunction();
}
