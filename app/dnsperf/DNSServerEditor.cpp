// The DNS benchmark's provider editor (see DNSServerEditor.h).
#include "DNSServerEditor.h"

#include "Controls.h"
#include "DNSPerfEngine.h"
#include "Strings.h"
#include "ui_DNSServerEditor.h"

#include <QHeaderView>
#include <QSignalBlocker>

#include <algorithm>

namespace
{
const QString UNSPECIFIED = QStringLiteral("0.0.0.0");
}

DNSServerEditor::DNSServerEditor(QWidget *parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::DNSServerEditor>())
{
    m_ui->setupUi(this);
    m_label = m_ui->m_label;
    m_table = m_ui->m_table;
    m_table->horizontalHeader()->resizeSection(0, 200);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 8);
    connect(m_ui->m_add, &QToolButton::clicked, this, [this] { segmentControlAction(0); });
    connect(m_ui->m_delete, &QToolButton::clicked, this, [this] { segmentControlAction(1); });
    connect(m_ui->m_ok, &QPushButton::clicked, this, &DNSServerEditor::ButtonOK);
    connect(m_ui->m_cancel, &QPushButton::clicked, this, &DNSServerEditor::ButtonCancel);
    connect(m_ui->m_clear, &QPushButton::clicked, this, &DNSServerEditor::ButtonClear);
    connect(m_table, &QTableWidget::itemChanged, this, &DNSServerEditor::cellEdited);
}

DNSServerEditor::~DNSServerEditor() = default;

void DNSServerEditor::addData(const QMap<QString, QString> &mapping)
{
    m_data = mapping;
    m_addresses = mapping.keys();
    sortProvider();
    if (!m_addresses.isEmpty())
        m_table->scrollToTop();
}

void DNSServerEditor::segmentControlAction(int segment)
{
    if (segment == 0)
        addNewRow();
    else if (segment == 1)
        deleteRow();
}

void DNSServerEditor::addNewRow()
{
    // One untitled row at a time: a second would share the first one's entry.
    if (m_data.contains(UNSPECIFIED) && m_addresses.contains(UNSPECIFIED)) {
        selectRow(m_table, int(m_addresses.indexOf(UNSPECIFIED)));
        return;
    }
    QString name = tr("untitled");
    const QString lower = name.toLower();
    const int n = int(name.size());
    const auto count = std::count_if(m_data.cbegin(), m_data.cend(), [&](const QString &p) {
        return substr(p.toLower(), 0, n) == lower;
    });
    if (count > 0)
        name += QLatin1Char('_') + QString::number(count);
    m_addresses << UNSPECIFIED;
    m_data[UNSPECIFIED] = name;
    reload();
    selectRow(m_table, int(m_addresses.size()) - 1);
}

void DNSServerEditor::deleteRow()
{
    const int row = m_table->currentRow();
    if (m_table->selectedItems().isEmpty() || row < 0 || row >= m_addresses.size())
        return;
    m_data.remove(m_addresses.takeAt(row));
    reload();
    m_table->clearSelection();
}

void DNSServerEditor::enterProvider(int row, const QString &text)
{
    if (row < 0 || row >= m_addresses.size())
        return;
    m_data[m_addresses[row]] = text;
    rowEdited(row);
}

void DNSServerEditor::enterAddress(int row, const QString &text)
{
    if (row < 0 || row >= m_addresses.size())
        return;
    const QString old = m_addresses[row];
    // Only a plain numeric address that no other row holds; anything else shows the old one.
    if (!DNSPerfEngine::plainAddress(text) || (text != old && m_data.contains(text))) {
        rowEdited(row);
        return;
    }
    if (text == old)
        return;
    if (m_data.contains(old)) {
        m_addresses[row] = text;
        m_data[text] = m_data.take(old);
    }
    rowEdited(row);
}

void DNSServerEditor::ButtonClear()
{
    m_data.clear();
    m_addresses.clear();
    reload();
}

void DNSServerEditor::sortProvider()
{
    std::sort(m_addresses.begin(), m_addresses.end(), [this](const QString &a, const QString &b) {
        const QString pa = m_data.value(a);
        const QString pb = m_data.value(b);
        return pa != pb ? pa < pb : a < b;
    });
    reload();
}

void DNSServerEditor::rowEdited(int row)
{
    // Only this row's cells are set again, and the selection stays: a reload or a new
    // selection would end the edit the user may have gone on to (Tab) in another cell.
    const QSignalBlocker block(m_table);
    const QString &address = m_addresses[row];
    if (QTableWidgetItem *provider = m_table->item(row, 0))
        provider->setText(m_data.value(address));
    if (QTableWidgetItem *cell = m_table->item(row, 1))
        cell->setText(address);
}

void DNSServerEditor::reload()
{
    const QSignalBlocker block(m_table);
    m_table->clearContents();
    m_table->setRowCount(int(m_addresses.size()));
    for (int row = 0; row < m_addresses.size(); ++row) {
        const QString &address = m_addresses[row];
        auto *provider = new QTableWidgetItem(m_data.value(address));
        m_table->setItem(row, 0, provider);
        m_table->setItem(row, 1, new QTableWidgetItem(address));
    }
}

void DNSServerEditor::cellEdited(QTableWidgetItem *item)
{
    if (item == nullptr)
        return;
    const int row = item->row();
    if (row < 0 || row >= m_addresses.size())
        return;
    const QString text = item->text();
    // The edit is handled once the table has finished with the item, and lands in the row of
    // the address it was typed next to wherever that row is by then.
    QMetaObject::invokeMethod(
        this,
        [this, address = m_addresses[row], text, column = item->column()] {
            const int now = int(m_addresses.indexOf(address));
            if (column == 0)
                enterProvider(now, text);
            else
                enterAddress(now, text);
        },
        Qt::QueuedConnection);
}
