// Small conveniences on controls and menus: check states, checked menu items, combo-box item
// lists, enabled text, window-modal alerts, saved splitter positions.
#pragma once

#include <QString>
#include <QStringList>

class QAbstractButton;
class QAction;
class QComboBox;
class QLineEdit;
class QMenu;
class QMessageBox;
class QSplitter;
class QTableView;
class QWidget;

bool boolValue(const QAbstractButton *button);
void setBoolValue(QAbstractButton *button, bool value);
// Sets or clears a menu item's check mark (making it checkable).
void setChecked(QAction *item, bool checked);
bool checked(const QAction *item);
void toggle(QAction *item);
// The index of the first checked item of the menu, or -1; checkItem checks exactly that item.
int indexOfCheckedItem(const QMenu *menu);
void checkItem(QMenu *menu, int index);
// The combo box's item texts; setting them replaces the list and keeps the edit text.
QStringList items(const QComboBox *combo);
void setItems(QComboBox *combo, const QStringList &items);
int selectedItemAtIndex(const QComboBox *combo);
// The field's text when it is enabled, else empty.
QString enabledText(const QLineEdit *field);
// Shows the alert window-modal over `parent` and returns the button pressed.
int runModalSheet(QMessageBox *alert, QWidget *parent);
// Selects exactly that row of the table and scrolls it into view; out-of-range rows clear the
// selection.
void selectRow(QTableView *table, int row);
// Saves and restores a splitter's sizes under its object name in the settings store.
void saveAutoSavePositions(const QSplitter *splitter, const QString &settingsPath);
void restoreAutoSavePositions(QSplitter *splitter, const QString &settingsPath);
