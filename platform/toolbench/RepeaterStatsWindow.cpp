// The repeater statistics window: a read-only table.
#include "RepeaterStatsWindow.h"
#include "Repeater.h"

#include <QHeaderView>
#include <QPointer>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

void RepeaterStatsWindow::show()
{
    static QPointer<RepeaterStatsWindow> window;
    if (window.isNull()) {
        window = new RepeaterStatsWindow;
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->refresh();
    window->QDialog::show();
    window->raise();
    window->activateWindow();
}

RepeaterStatsWindow::RepeaterStatsWindow(QWidget *parent)
    : QDialog(parent), m_table(new QTableWidget(this)), m_timer(new QTimer(this))
{
    setWindowTitle(tr("Repeaters"));
    m_table->setColumnCount(6);
    m_table->setHorizontalHeaderLabels({tr("Label"), tr("Interval (s)"), tr("Passes"),
                                        tr("Skipped"), tr("Mean (ms)"), tr("Max (ms)")});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    resize(640, 320);
    connect(m_timer, &QTimer::timeout, this, &RepeaterStatsWindow::refresh);
    m_timer->start(1000);
}

void RepeaterStatsWindow::refresh()
{
    const QList<RepeaterStats> stats = Repeater::statistics();
    const int rowsBefore = m_table->rowCount();
    m_table->setRowCount(int(stats.size()));
    for (int row = 0; row < stats.size(); ++row) {
        const RepeaterStats &s = stats[row];
        const double mean = s.passes ? double(s.totalUsec) / double(s.passes) / 1000.0 : 0.0;
        const QStringList cells = {s.label + (s.running ? QString() : tr(" (stopped)")),
                                   QString::number(s.interval, 'f', 3),
                                   QString::number(s.passes),
                                   QString::number(s.skipped),
                                   QString::number(mean, 'f', 3),
                                   QString::number(double(s.maxUsec) / 1000.0, 'f', 3)};
        for (int col = 0; col < cells.size(); ++col) {
            m_table->setItem(row, col, new QTableWidgetItem(cells[col]));
        }
    }
    // The labels are long reverse-domain names: their column fits them when the list changes
    // (between changes a width the user gave it stays).
    if (m_table->rowCount() != rowsBefore)
        m_table->resizeColumnToContents(0);
}
