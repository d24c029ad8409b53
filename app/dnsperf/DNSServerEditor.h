// The DNS benchmark's provider editor: a window-modal dialog over a two-column table (provider
// name, server address) with add and delete, Clear, Cancel and OK. The opener hands it the
// provider table with addData and takes m_data back when it is accepted.
#pragma once

#include <QDialog>
#include <QMap>
#include <QStringList>

#include <memory>

namespace Ui
{
class DNSServerEditor;
}
class QLabel;
class QTableWidget;
class QTableWidgetItem;

class DNSServerEditor final : public QDialog
{
    Q_OBJECT
public:
    explicit DNSServerEditor(QWidget *parent = nullptr);
    ~DNSServerEditor() override;

    // The provider table to edit: address text to provider name.
    void addData(const QMap<QString, QString> &mapping);

    // Segment 0 adds a row, 1 deletes the selected row.
    void segmentControlAction(int segment);
    void addNewRow();
    void deleteRow();
    // A provider name or an address entered in a row's cell.
    void enterProvider(int row, const QString &text);
    void enterAddress(int row, const QString &text);
    void ButtonOK() { done(1); }
    void ButtonCancel() { done(0); }
    void ButtonClear();

    QLabel *m_label;
    QTableWidget *m_table;
    QMap<QString, QString> m_data;
    QStringList m_addresses; // the rows in display order: sorted when handed in, then kept

private:
    // Orders the rows by provider name and reloads the table. Only done when the data comes
    // in: rows keep their places while the user edits them.
    void sortProvider();
    void reload();
    // Shows a row again after an edit of it.
    void rowEdited(int row);
    void cellEdited(QTableWidgetItem *item);

    std::unique_ptr<Ui::DNSServerEditor> m_ui;
};
