// The list editor: a dialog to add, edit, remove and reorder the items of a list (for example a
// combo box's history), returning the edited list.
#pragma once

#include <QDialog>
#include <QStringList>

class QComboBox;
class QLabel;
class QListWidget;

class ListEditor final : public QDialog
{
    Q_OBJECT
public:
    explicit ListEditor(QWidget *parent = nullptr);

    // Brings the editor up with a fresh state.
    void wakeup();
    void setLabel(const QString &label);
    void addItems(const QStringList &items);
    // The items as edited: trimmed, empty ones dropped.
    QStringList getItems() const;
    QListWidget *list() const { return m_list; }

    void addItem();
    void removeSelected();
    void moveSelected(int delta);

private:
    QLabel *m_label;
    QListWidget *m_list;
};

// Opens a window-modal editor over the combo box's items; when the user accepts, the combo box
// gets the edited list. Returns true when accepted.
bool listEditor(QComboBox *combo, QWidget *window, const QString &label);
