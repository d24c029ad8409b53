// Control helpers.
#include "Controls.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QSplitter>
#include <QTableView>

bool boolValue(const QAbstractButton *button)
{
    return button != nullptr && button->isChecked();
}

void setBoolValue(QAbstractButton *button, bool value)
{
    if (button != nullptr) {
        button->setCheckable(true);
        button->setChecked(value);
    }
}

void setChecked(QAction *item, bool value)
{
    if (item != nullptr) {
        item->setCheckable(true);
        item->setChecked(value);
    }
}

bool checked(const QAction *item)
{
    return item != nullptr && item->isChecked();
}

void toggle(QAction *item)
{
    if (item != nullptr) {
        setChecked(item, !item->isChecked());
    }
}

int indexOfCheckedItem(const QMenu *menu)
{
    if (menu == nullptr) {
        return -1;
    }
    const auto actions = menu->actions();
    for (int i = 0; i < actions.size(); ++i) {
        if (actions[i]->isChecked()) {
            return i;
        }
    }
    return -1;
}

void checkItem(QMenu *menu, int index)
{
    if (menu == nullptr) {
        return;
    }
    const auto actions = menu->actions();
    for (int i = 0; i < actions.size(); ++i) {
        if (!actions[i]->isSeparator()) {
            setChecked(actions[i], i == index);
        }
    }
}

QStringList items(const QComboBox *combo)
{
    QStringList out;
    if (combo != nullptr) {
        for (int i = 0; i < combo->count(); ++i) {
            out << combo->itemText(i);
        }
    }
    return out;
}

void setItems(QComboBox *combo, const QStringList &list)
{
    if (combo == nullptr) {
        return;
    }
    const QString text = combo->currentText();
    combo->clear();
    combo->addItems(list);
    if (combo->isEditable()) {
        combo->setEditText(text);
    }
}

int selectedItemAtIndex(const QComboBox *combo)
{
    return combo != nullptr ? combo->currentIndex() : -1;
}

QString enabledText(const QLineEdit *field)
{
    return field != nullptr && field->isEnabled() ? field->text() : QString();
}

int runModalSheet(QMessageBox *alert, QWidget *parent)
{
    if (alert == nullptr) {
        return -1;
    }
    if (parent != nullptr) {
        alert->setParent(parent, alert->windowFlags() | Qt::Sheet);
        alert->setWindowModality(Qt::WindowModal);
    }
    return alert->exec();
}

void saveAutoSavePositions(const QSplitter *splitter, const QString &settingsPath)
{
    if (splitter == nullptr || splitter->objectName().isEmpty()) {
        return;
    }
    QSettings settings(settingsPath, QSettings::IniFormat);
    settings.setValue(QStringLiteral("SplitterPositions/") + splitter->objectName(),
                      splitter->saveState());
}

void restoreAutoSavePositions(QSplitter *splitter, const QString &settingsPath)
{
    if (splitter == nullptr || splitter->objectName().isEmpty()) {
        return;
    }
    QSettings settings(settingsPath, QSettings::IniFormat);
    const QByteArray state =
        settings.value(QStringLiteral("SplitterPositions/") + splitter->objectName()).toByteArray();
    if (!state.isEmpty()) {
        splitter->restoreState(state);
    }
}

void selectRow(QTableView *table, int row)
{
    if (table == nullptr || table->model() == nullptr) {
        return;
    }
    if (row < 0 || row >= table->model()->rowCount()) {
        table->clearSelection();
        return;
    }
    table->selectRow(row);
    table->scrollTo(table->model()->index(row, 0));
}
