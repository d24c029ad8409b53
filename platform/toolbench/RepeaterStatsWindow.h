// A small diagnostics window listing every repeater with its interval, passes, skipped passes
// and run times, refreshed once a second.
#pragma once

#include <QDialog>

class QTableWidget;
class QTimer;

class RepeaterStatsWindow final : public QDialog
{
    Q_OBJECT
public:
    // Shows the one window (made on first use) and brings it forward. GUI thread only.
    static void show();

    explicit RepeaterStatsWindow(QWidget *parent = nullptr);
    // Fills the table from the current statistics.
    void refresh();
    QTableWidget *table() const { return m_table; }

private:
    QTableWidget *m_table;
    QTimer *m_timer;
};
