// PredicateEditor: a rule editor for a FlowPredicate, in nested rows. A compound row says
// whether all, any or none of the rows under it must hold; a comparison row picks a column, an
// operator and a text. Each row has a remove button and an add button (a comparison row adds a
// comparison after itself; a compound row adds a comparison or a group inside itself). An editor
// whose every row was removed holds no condition.
#pragma once

#include "FlowPredicate.h"

#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QVBoxLayout;

class PredicateEditor final : public QWidget
{
    Q_OBJECT

public:
    // One row of the editor. Compound rows hold their rows; "none" is NOT (any of them).
    struct Row {
        enum class Type { All, Any, None, Comparison };
        Type type = Type::All;
        QString key;
        FlowPredicate::Op op = FlowPredicate::Op::Equal;
        unsigned options = FlowPredicate::CaseInsensitive | FlowPredicate::DiacriticInsensitive;
        QString text;
        std::vector<std::unique_ptr<Row>> children;
    };

    explicit PredicateEditor(QWidget *parent = nullptr);
    ~PredicateEditor() override;

    // The columns a comparison row offers, in this order (their identifiers are the row keys).
    void setColumns(const QStringList &columns);
    const QStringList &columns() const { return m_columns; }

    // Adds a row: in an empty editor a group holding one comparison, else a comparison at the
    // end of the outer group.
    void addRow();
    // Shows the condition (a lone comparison or TRUEPREDICATE gets an outer group).
    void setPredicate(const FlowPredicate &predicate);
    // The condition the rows make; none when the editor has no row.
    std::optional<FlowPredicate> predicate() const;
    // Rows shown, the outer group included.
    int rowCount() const;

    // The rows, for the sheet's tests and the row widgets.
    Row *root() const { return m_root.get(); }
    void removeRow(Row *row);
    // Adds a comparison after `row` (a comparison) or inside it (a group); `group` adds a group
    // holding one comparison instead.
    void addRowAt(Row *row, bool group);

signals:
    // The rows or a value in them changed.
    void changed();

private:
    void rebuild();
    void addRowWidgets(Row *row, Row *parent, int depth);

    QStringList m_columns;
    std::unique_ptr<Row> m_root;
    std::vector<std::unique_ptr<Row>> m_removed; // removed rows, until their widgets are gone
    const Row *m_focus_row = nullptr;            // an added row whose text field takes the focus
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_rows = nullptr;
};
