// The DNS server benchmark window: runs the engine from its buttons, shows the results table
// and the report, keeps its settings, opens the provider and name editors, restores the default
// lists and saves the table as CSV. At most one exists (the shell's window registry holds it); closing it stops a run.
#pragma once

#include "DNSPerfEngine.h"
#include "Timeval.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <optional>

namespace Ui
{
class DNSServerPerf;
}
class DNSPerfTableModel;
class DNSServerEditor;
class ListEditor;
class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QToolButton;
class SettingsTable;

class DNSServerPerf final : public QMainWindow, private DNSPerfEngine::Delegate
{
    Q_OBJECT
public:
    explicit DNSServerPerf(QWidget *parent = nullptr);
    ~DNSServerPerf() override;

    // The open window, if any.
    static DNSServerPerf *shared();
    // The menu action: makes the window when none exists, then shows it.
    static void showDNSServerPerf();

    void loadDefaults();
    void saveDefaults();
    void setupText();
    void measureButtonTitle();
    void populate();
    void enableControls();
    void startTests();
    void stopTests();
    void updateDisplay(const DNSPerfEngine::Snapshot &snapshot);
    void updateTable(bool force, const DNSPerfEngine::Results &results);
    // The table and the report from one reading of the results; the rows sorted when `sort`.
    void showResults(bool sort);
    void clear();
    void measureServers();
    void restoreDefaults();
    void editProviders();
    void editDomains();
    void updateOptions();
    void toolbarHelp();
    // A window-modal warning with Proceed and Cancel; true when the user proceeds.
    bool criticalAlert(const QString &message);
    void saveDocument();
    void saveDocumentAs();

    // The results table.
    void setupTable();
    void prepareTable();
    // The width a provider or address column needs to show its title and every cell whole.
    int contentWidth(int column) const;
    void showDomains();
    void showProviderIP();
    void updateSortKey(const QString &key, bool ascending);
    void sortTable();
    // A click on a column header (the platform's sort-descriptor change).
    void headerClicked(int column);
    // The context menu over the cell at (row, column) of the model; -1 for none.
    void menuWillOpen(int row, int column);
    void popupMenu(QAction *item);
    QString tableAsCSV() const;
    // The visible columns' identifiers in display order.
    QStringList visibleColumns() const;

    QToolButton *m_toolbar_start;
    QToolButton *m_toolbar_stop;
    QToolButton *m_toolbar_action;
    QLabel *m_toolbar_title;
    QToolButton *m_toolbar_help;
    QCheckBox *m_show_responses;
    QCheckBox *m_show_provider_ip;
    QProgressBar *m_progress;
    QPushButton *m_measure;
    QTableView *m_table;
    QPlainTextEdit *m_text;
    QMenu *m_popup_menu;
    // The action pop-up's items.
    QAction *m_edit_providers;
    QAction *m_edit_domains;
    QAction *m_restore_defaults;
    QAction *m_clear;

    std::shared_ptr<DNSPerfEngine> m_engine;
    DNSPerfTableModel *m_model;
    QString m_sort_key;
    bool m_sort_ascending = true;
    Timeval m_prev_table_update;
    std::optional<QString> m_document;
    // The editors while they are up.
    QPointer<DNSServerEditor> m_provider_editor;
    QPointer<ListEditor> m_domain_editor;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The window's stored settings, keys and defaults.
    SettingsTable settings();
    void lookupRecorded() override;
    void serverFinished(bool advance) override;
    void runEnded() override;
    void advanceProgress();

    std::unique_ptr<Ui::DNSServerPerf> m_ui;
    // The cell the context menu was opened on.
    int m_clicked_row = -1;
    int m_clicked_column = -1;
};
