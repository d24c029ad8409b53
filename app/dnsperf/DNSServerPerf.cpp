// The DNS server benchmark window (see DNSServerPerf.h).
#include "DNSServerPerf.h"

#include "ActionArgs.h"
#include "ActionMenu.h"
#include "Bus.h"
#include "Colours.h"
#include "Controls.h"
#include "DNSPerfReport.h"
#include "DNSPerfTableModel.h"
#include "DNSServerEditor.h"
#include "SettingsTable.h"
#include "WindowFrame.h"
#include "Files.h"
#include "HelpViewer.h"
#include "ListEditor.h"
#include "MainThread.h"
#include "Path.h"
#include "Strings.h"
#include "TextView.h"
#include "ui_DNSServerPerf.h"
#include "SettingsSnapshot.h"
#include "Shell.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>

#include <algorithm>
#include <limits>

#include <sys/socket.h>

namespace
{

const QString kVisibleKey = QStringLiteral("DNSSERVERPERF_WindowVisible");

const QString KEY_SORT_KEY = QStringLiteral("DNSPERF_sort_key");
const QString KEY_SORT_ASCENDING = QStringLiteral("DNSPERF_sort_ascending");
const QString KEY_SHOW_RESPONSES = QStringLiteral("DNSPERF_show_responses");
const QString KEY_SHOW_PROVIDER_IP = QStringLiteral("DNSPERF_show_provider_ip");
const QString KEY_DOMAINS = QStringLiteral("DNSPERF_domains");
const QString KEY_SERVERS = QStringLiteral("DNSPERF_servers");

// The tools a server can be sent to from the context menu.
const ActionType POPUP_TOOLS[] = {ActionType::ACT_TRACE,     ActionType::ACT_PING,
                                  ActionType::ACT_WHOIS,     ActionType::ACT_DNSLOOKUP,
                                  ActionType::ACT_ASNLOOKUP, ActionType::ACT_PORTSCAN,
                                  ActionType::ACT_LOCATION};

bool isServerColumn(const QString &id)
{
    return id == QLatin1String("provider") || id == QLatin1String("address");
}

} // namespace

DNSServerPerf *DNSServerPerf::shared()
{
    return Shell::shared().openWindowAs<DNSServerPerf>(kVisibleKey);
}

void DNSServerPerf::showDNSServerPerf()
{
    DNSServerPerf *window = shared();
    if (window == nullptr) {
        window = new DNSServerPerf;
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

DNSServerPerf::DNSServerPerf(QWidget *parent)
    : QMainWindow(parent), m_engine(DNSPerfEngine::make()),
      m_ui(std::make_unique<Ui::DNSServerPerf>())
{
    m_ui->setupUi(this);
    m_toolbar_start = m_ui->m_toolbar_start;
    m_toolbar_stop = m_ui->m_toolbar_stop;
    m_toolbar_action = m_ui->m_toolbar_action;
    m_toolbar_title = m_ui->m_toolbar_title;
    m_toolbar_help = m_ui->m_toolbar_help;
    m_show_responses = m_ui->m_show_responses;
    m_show_provider_ip = m_ui->m_show_provider_ip;
    m_progress = m_ui->m_progress;
    m_measure = m_ui->m_measure;
    m_table = m_ui->m_table;
    m_text = m_ui->m_text;
    m_model = new DNSPerfTableModel(this);
    m_engine->setDelegate(this);

    m_toolbar_start->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    m_toolbar_stop->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    auto *actions = new QMenu(this);
    m_edit_providers =
        actions->addAction(tr("Edit Providers…"), this, &DNSServerPerf::editProviders);
    m_edit_domains = actions->addAction(tr("Edit Domains…"), this, &DNSServerPerf::editDomains);
    actions->addSeparator();
    m_restore_defaults =
        actions->addAction(tr("Restore Defaults…"), this, &DNSServerPerf::restoreDefaults);
    m_clear = actions->addAction(tr("Clear Results"), this, &DNSServerPerf::clear);
    actions->addSeparator();
    QAction *save = actions->addAction(tr("Save"), this, &DNSServerPerf::saveDocument);
    save->setShortcut(QKeySequence::Save);
    QAction *saveAs = actions->addAction(tr("Save As…"), this, &DNSServerPerf::saveDocumentAs);
    saveAs->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+S")));
    addAction(save);
    addAction(saveAs);
    m_toolbar_action->setMenu(actions);
    m_popup_menu = new QMenu(this);
    for (ActionType tool : POPUP_TOOLS)
        m_popup_menu->addAction(ActionMenu::shared().actionToName(tool).value_or(QString()));
    connect(m_popup_menu, &QMenu::triggered, this, &DNSServerPerf::popupMenu);

    connect(m_toolbar_start, &QToolButton::clicked, this, &DNSServerPerf::measureServers);
    connect(m_toolbar_stop, &QToolButton::clicked, this, &DNSServerPerf::measureServers);
    connect(m_measure, &QPushButton::clicked, this, &DNSServerPerf::measureServers);
    connect(m_toolbar_help, &QToolButton::clicked, this, &DNSServerPerf::toolbarHelp);
    connect(m_show_responses, &QCheckBox::clicked, this, &DNSServerPerf::updateOptions);
    connect(m_show_provider_ip, &QCheckBox::clicked, this, &DNSServerPerf::updateOptions);

    Shell::shared().buildMainMenu(menuBar());

    // What the window's load does.
    Shell::shared().setOpenWindow(kVisibleKey, this);
    WindowFrame::setAutosaveName(this, windowTitle());
    m_toolbar_title->setText(windowTitle());
    setupText();
    setupTable();
    measureButtonTitle();
    populate();
    loadDefaults();
    enableControls();
    prepareTable();
}

DNSServerPerf::~DNSServerPerf()
{
    m_engine->setDelegate(nullptr);
    m_engine->stopTests();
    Shell::shared().windowClosed(kVisibleKey, this);
}

void DNSServerPerf::closeEvent(QCloseEvent *event)
{
    // No worker goes on querying for a window nobody sees.
    m_engine->stopTests();
    m_engine->setDelegate(nullptr);
    Shell::shared().windowClosed(kVisibleKey, this);
    QMainWindow::closeEvent(event);
}

// ---- settings ----

SettingsTable DNSServerPerf::settings()
{
    // The servers' default holds a value that is no text: an absent or unreadable entry, like a
    // stored map of anything but texts, leaves the servers as they are.
    const QVariantMap keepServers{{QStringLiteral("-"), 0}};
    SettingsTable t;
    t.addChecked(KEY_SHOW_RESPONSES, false, m_show_responses)
        .addChecked(KEY_SHOW_PROVIDER_IP, false, m_show_provider_ip)
        .addField(KEY_SORT_KEY, QStringLiteral("provider"), &m_sort_key)
        .addField(KEY_SORT_ASCENDING, true, &m_sort_ascending)
        // Without stored names the engine keeps its own.
        .add(
            KEY_DOMAINS, m_engine->m_domains, [this] { return m_engine->m_domains; },
            [this](const QStringList &domains) { m_engine->m_domains = domains; })
        .add(
            KEY_SERVERS, keepServers,
            [this] {
                QVariantMap servers;
                for (auto it = m_engine->m_servers.begin(); it != m_engine->m_servers.end(); ++it)
                    servers[it.key()] = it.value();
                return servers;
            },
            [this](const QVariantMap &stored) {
                const bool texts = std::all_of(stored.begin(), stored.end(), [](const QVariant &v) {
                    return v.typeId() == QMetaType::QString;
                });
                if (!texts)
                    return;
                m_engine->m_servers.clear();
                for (auto it = stored.begin(); it != stored.end(); ++it)
                    m_engine->m_servers[it.key()] = it.value().toString();
            });
    return t;
}

void DNSServerPerf::loadDefaults()
{
    settings().load();
}

void DNSServerPerf::saveDefaults()
{
    settings().save();
}

void DNSServerPerf::setupText()
{
    makeOutputView(m_text);
    m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

// ---- the run ----

void DNSServerPerf::measureButtonTitle()
{
    m_measure->setText(m_engine->running() ? tr("Stop") : tr("Measure"));
}

void DNSServerPerf::populate()
{
    m_engine->populate();
}

void DNSServerPerf::enableControls()
{
    const bool running = m_engine->running();
    m_progress->setVisible(running);
    m_toolbar_start->setEnabled(!running);
    m_toolbar_stop->setEnabled(running);
    m_toolbar_action->setEnabled(!running);
}

void DNSServerPerf::measureServers()
{
    if (!m_engine->running()) {
        clear();
        startTests();
    } else {
        m_engine->stopTests();
        measureButtonTitle();
        main_async([self = QPointer<DNSServerPerf>(this)] {
            if (self)
                self->stopTests();
        });
    }
}

void DNSServerPerf::startTests()
{
    const int timeout = SettingsSnapshot::current()->dnsTimeout;
    m_progress->setMaximum(
        std::max<qsizetype>(1, m_engine->m_servers.size() * m_engine->m_domains.size()));
    m_progress->setValue(0);
    m_engine->startTests(timeout);
    measureButtonTitle();
    enableControls();
    showResults(true);
}

void DNSServerPerf::stopTests()
{
    measureButtonTitle();
    enableControls();
}

void DNSServerPerf::advanceProgress()
{
    if (m_progress->value() < m_progress->maximum())
        m_progress->setValue(m_progress->value() + 1);
}

void DNSServerPerf::lookupRecorded()
{
    advanceProgress();
    showResults(false);
}

void DNSServerPerf::serverFinished(bool advance)
{
    if (advance)
        advanceProgress();
    showResults(true);
}

void DNSServerPerf::runEnded()
{
    showResults(true);
    stopTests();
}

void DNSServerPerf::showResults(bool sort)
{
    // One reading of the results for both: the workers record answers meanwhile.
    const DNSPerfEngine::Snapshot snapshot = m_engine->snapshot();
    updateTable(sort, snapshot.results);
    updateDisplay(snapshot);
}

void DNSServerPerf::updateTable(bool force, const DNSPerfEngine::Results &results)
{
    // The cells follow every answer, as the report does; the rows change places at most once a
    // second (and when a server has finished), not under the pointer at each answer.
    m_model->setResults(results);
    if (!force && m_prev_table_update.elapsed() < 1000000)
        return;
    sortTable();
    m_prev_table_update = Timeval();
}

void DNSServerPerf::updateDisplay(const DNSPerfEngine::Snapshot &snapshot)
{
    const DNSPerfReport report = DNSPerfReport::build(
        snapshot, m_engine->m_servers, m_engine->m_domains, boolValue(m_show_responses),
        boolValue(m_show_provider_ip), snapshot.summary.start_time.elapsed());
    m_engine->setBest(report.best_average, report.best_average_server, report.best_stdev,
                      report.best_stdev_server);
    m_text->setPlainText(report.text);
}

void DNSServerPerf::clear()
{
    if (m_engine->running())
        return;
    m_engine->clearResults();
    prepareTable();
    m_text->clear();
}

// ---- editors, defaults, help, saving ----

void DNSServerPerf::editProviders()
{
    auto *editor = new DNSServerEditor(this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setWindowModality(Qt::WindowModal);
    editor->addData(m_engine->m_servers);
    editor->m_label->setText(tr("Provider IP Address"));
    m_provider_editor = editor;
    connect(editor, &QDialog::finished, this, [this, editor](int response) {
        if (response != 1)
            return;
        clear();
        m_engine->m_servers = editor->m_data;
        prepareTable();
        saveDefaults();
    });
    editor->open();
}

void DNSServerPerf::editDomains()
{
    auto *editor = new ListEditor(this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setWindowModality(Qt::WindowModal);
    editor->wakeup();
    editor->addItems(m_engine->m_domains);
    editor->setLabel(tr("Domains to be tested (click/drag to reorder)"));
    m_domain_editor = editor;
    connect(editor, &QDialog::finished, this, [this, editor](int response) {
        if (response != QDialog::Accepted)
            return;
        clear();
        m_engine->m_domains = editor->getItems();
        prepareTable();
        saveDefaults();
    });
    editor->open();
}

void DNSServerPerf::restoreDefaults()
{
    if (m_engine->running())
        return;
    if (!criticalAlert(tr("Restoring default Providers and Domains will overwrite any "
                          "modifications you have made.\nProceed with caution.")))
        return;
    populate();
    clear();
    saveDefaults();
}

bool DNSServerPerf::criticalAlert(const QString &message)
{
    QMessageBox alert(this);
    alert.setIcon(QMessageBox::Critical);
    alert.setWindowTitle(windowTitle());
    alert.setText(tr("Possible data loss"));
    alert.setInformativeText(tr("You may lose data if you proceed") + QStringLiteral("\n\n") +
                             quoted(message));
    QPushButton *proceed = alert.addButton(tr("Proceed"), QMessageBox::AcceptRole);
    alert.addButton(tr("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(proceed);
    runModalSheet(&alert, this);
    return alert.clickedButton() == proceed;
}

void DNSServerPerf::toolbarHelp()
{
    HelpViewer::openPage(QStringLiteral("dnsperf"));
}

void DNSServerPerf::saveDocument()
{
    if (m_document && !SaveAsTextFile(*m_document, tableAsCSV()))
        return;
    saveDocumentAs();
}

void DNSServerPerf::saveDocumentAs()
{
    const QString proposed = m_document
                                 ? QFileInfo(*m_document).fileName()
                                 : tr("DNSServerPerformance-Untitled") + QStringLiteral(".csv");
    const QString dir = m_document ? QFileInfo(*m_document).absolutePath() : Path::documents();
    const QString path = QFileDialog::getSaveFileName(this, tr("Save"), dir + QLatin1Char('/') + proposed,
                                                      tr("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    if (!SaveAsTextFile(path, tableAsCSV()))
        m_document = path;
}

void DNSServerPerf::updateOptions()
{
    showDomains();
    showProviderIP();
    saveDefaults();
}

// ---- the results table ----

void DNSServerPerf::setupTable()
{
    m_table->setModel(m_model);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(QFontMetrics(smallSystemFont()).height() + 6);
    QHeaderView *header = m_table->horizontalHeader();
    header->setSectionsClickable(true);
    header->setSectionsMovable(true);
    header->setSortIndicatorShown(true);
    header->setStretchLastSection(true);
    connect(header, &QHeaderView::sectionClicked, this, &DNSServerPerf::headerClicked);
    // The empty last column stays where it is; every other column may be dragged anywhere.
    connect(header, &QHeaderView::sectionMoved, this, [this, header](int logical, int from, int) {
        if (logical != m_model->columnOf(DNSPerfTableModel::DUMMY_LAST))
            return;
        const QSignalBlocker block(header);
        header->moveSection(header->visualIndex(logical), from);
    });
    m_popup_menu->setFont(QFont(m_popup_menu->font().family(), smallSystemFont().pointSize()));
    connect(m_table, &QTableView::customContextMenuRequested, this, [this](const QPoint &pos) {
        const QModelIndex index = m_table->indexAt(pos);
        menuWillOpen(index.isValid() ? index.row() : -1, index.isValid() ? index.column() : -1);
        m_popup_menu->popup(m_table->viewport()->mapToGlobal(pos));
    });
}

void DNSServerPerf::prepareTable()
{
    m_model->prepare(m_engine->m_servers, m_engine->m_domains);
    m_model->setResults(m_engine->snapshot().results);
    QHeaderView *header = m_table->horizontalHeader();
    const QFontMetrics metrics(header->font());
    for (int c = 0; c < m_model->columnCount(); ++c) {
        const QString id = m_model->columns()[c];
        m_table->setColumnHidden(c, false);
        if (DNSPerfTableModel::columnDomain(id))
            header->resizeSection(
                c, std::clamp(metrics.horizontalAdvance(m_model->columnTitle(id)) + 24, 64, 10000));
        else if (id == QLatin1String("provider") || id == QLatin1String("address"))
            header->resizeSection(c, std::max(id == QLatin1String("provider") ? 140 : 90,
                                              contentWidth(c)));
        else if (id != DNSPerfTableModel::DUMMY_LAST)
            header->resizeSection(c, 90);
    }
    if (m_sort_key == DNSPerfTableModel::DUMMY_LAST || m_model->columnOf(m_sort_key) < 0) {
        m_sort_key = QStringLiteral("provider");
        m_sort_ascending = true;
    }
    m_table->scrollTo(m_model->index(0, m_model->columnOf(m_sort_key)));
    updateSortKey(m_sort_key, m_sort_ascending);
    showDomains();
    showProviderIP();
    sortTable();
}

int DNSServerPerf::contentWidth(int column) const
{
    // Names and addresses are known before any run: their column shows them whole (an IPv4
    // address in the small font is wider than the other columns' fixed width).
    const QHeaderView *header = m_table->horizontalHeader();
    int widest = QFontMetrics(header->font())
                     .horizontalAdvance(m_model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString()) +
                 24; // the sort indicator
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QModelIndex index = m_model->index(row, column);
        const QFontMetrics metrics(m_model->data(index, Qt::FontRole).value<QFont>());
        widest = std::max(widest, metrics.horizontalAdvance(index.data().toString()) +
                                      2 * m_table->style()->pixelMetric(
                                              QStyle::PM_FocusFrameHMargin, nullptr, m_table) +
                                      12);
    }
    return widest;
}

void DNSServerPerf::showDomains()
{
    const bool show = boolValue(m_show_responses);
    for (int c = 0; c < m_model->columnCount(); ++c)
        if (DNSPerfTableModel::columnDomain(m_model->columns()[c]))
            m_table->setColumnHidden(c, !show);
    if (!show && DNSPerfTableModel::columnDomain(m_sort_key)) {
        updateSortKey(QStringLiteral("provider"), true);
        sortTable();
    }
}

void DNSServerPerf::showProviderIP()
{
    const bool show = boolValue(m_show_provider_ip);
    m_table->setColumnHidden(m_model->columnOf(QStringLiteral("address")), !show);
    if (!show && m_sort_key == QLatin1String("address")) {
        updateSortKey(QStringLiteral("provider"), true);
        sortTable();
    }
}

void DNSServerPerf::updateSortKey(const QString &key, bool ascending)
{
    m_sort_key = key;
    m_sort_ascending = ascending;
    m_table->horizontalHeader()->setSortIndicator(
        m_model->columnOf(key), ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void DNSServerPerf::sortTable()
{
    m_model->sortTable(m_sort_key, m_sort_ascending);
}

void DNSServerPerf::headerClicked(int column)
{
    const QString key = m_model->columns().value(column);
    // The empty last column does not sort; the indicator goes back to the sorting column.
    if (key.isEmpty() || key == DNSPerfTableModel::DUMMY_LAST) {
        updateSortKey(m_sort_key, m_sort_ascending);
        return;
    }
    updateSortKey(key, key == m_sort_key ? !m_sort_ascending : true);
    sortTable();
    saveDefaults();
}

void DNSServerPerf::menuWillOpen(int row, int column)
{
    m_clicked_row = row;
    m_clicked_column = column;
    const QList<QAction *> items = m_popup_menu->actions();
    for (QAction *item : items)
        item->setEnabled(false);
    if (row < 0 || column < 0 || row >= m_model->providerIPs().size() ||
        !isServerColumn(m_model->columns().value(column)))
        return;
    for (int i = 0; i < 7 && i < items.size(); ++i)
        items[i]->setEnabled(true);
}

void DNSServerPerf::popupMenu(QAction *item)
{
    if (item == nullptr || m_clicked_row < 0 || m_clicked_column < 0 ||
        !isServerColumn(m_model->columns().value(m_clicked_column)) ||
        m_clicked_row >= m_model->providerIPs().size())
        return;
    const std::optional<ActionType> tool = ActionMenu::shared().nameToAction(item->text());
    if (!tool)
        return;
    const QString server = m_model->providerIPs()[m_clicked_row];
    const std::optional<nadr> address = DNSPerfEngine::numericAddress(server);
    if (!address)
        return;
    Broadcast(ACTION_KEY,
              ActionArgs(*tool, server,
                         address->family == AF_INET ? QStringLiteral("4") : QStringLiteral("6")),
              true);
}

QStringList DNSServerPerf::visibleColumns() const
{
    QStringList out;
    const QHeaderView *header = m_table->horizontalHeader();
    for (int v = 0; v < header->count(); ++v) {
        const int logical = header->logicalIndex(v);
        const QString id = m_model->columns().value(logical);
        if (!header->isSectionHidden(logical) && id != DNSPerfTableModel::DUMMY_LAST)
            out << id;
    }
    return out;
}

QString DNSServerPerf::tableAsCSV() const
{
    return m_model->tableAsCSV(visibleColumns());
}
