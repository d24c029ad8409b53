// FlowFilter: a flow monitor's filter sheet and the condition in force for its table. The sheet
// (FlowFilter.ui) holds a rule editor, a line showing the editor's condition as predicate text
// (refreshed four times a second while open) and OK, Clear and Cancel. The condition is stored
// per monitor, under its settings prefix + "FLOW_EDITOR_Predicate", as its printed text.
//
// matches() may be called from any thread: it reads the condition compiled and swapped in by
// OK, never the editor.
#pragma once

#include "FlowPredicate.h"
#include "FlowRows.h"

#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <mutex>

namespace Ui
{
class FlowFilter;
}
class QLineEdit;
class PredicateEditor;

class FlowFilter final : public QDialog
{
    Q_OBJECT

public:
    // The condition of a new monitor and of Clear: every row passes.
    static const QString default_predicate;
    static const QString PREDICATE_KEY; // "FLOW_EDITOR_Predicate"

    explicit FlowFilter(QWidget *parent = nullptr);
    ~FlowFilter() override;

    // Once, after loading: the monitor's settings prefix and the table's column identifiers.
    void addColumns(const QString &prefix, const QStringList &columns);
    // Opens the sheet, window-modal, on the monitor window.
    void showSheet(QWidget *window);

    // Whether a row passes the condition in force; with none (an editor emptied of rows and
    // OK) no row passes.
    bool matches(const FlowPredicate::Lookup &row) const;
    bool matches(const QHash<QString, QString> &row) const;
    bool matches(const FlowRow &row) const;
    // The row keys (flowtable::Key) the condition in force reads; none when a key is not one of
    // the row's.
    std::optional<std::vector<int>> readKeys() const;
    // The condition in force (null: none passes).
    std::shared_ptr<const FlowPredicate> condition() const;

    void loadPredicate();
    void savePredicate();
    void showText();
    void updateText();

    PredicateEditor *editor() const;
    QLineEdit *textLine() const;
    const QString &prefix() const { return m_prefix; }
    // Moves the stored condition to another settings prefix (the monitor's own, once it has
    // one): the condition in force is stored under it.
    void setPrefix(const QString &prefix);

public slots:
    void buttonOK();
    void buttonClear();
    void buttonCancel();

protected:
    // Escape and the window's close button act as Cancel.
    void reject() override;

private:
    void setCondition(const std::optional<FlowPredicate> &p);

    std::unique_ptr<Ui::FlowFilter> m_ui;
    QPointer<QWidget> m_mainWindow;
    QString m_prefix;
    // The 0.25 s refresh of the text line while the sheet is open.
    QTimer m_flowfilter;
    mutable std::mutex m_mutex; // guards m_predicate, held for the pointer copy or swap only
    std::shared_ptr<const FlowPredicate> m_predicate;
};
