// The flow filter's rule editor: rows to and from a FlowPredicate, and their widgets.
#include "PredicateEditor.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace
{

using Row = PredicateEditor::Row;
using Kind = FlowPredicate::Kind;
using Op = FlowPredicate::Op;

constexpr int kIndent = 22;

const std::vector<std::pair<Op, const char *>> &operatorTitles()
{
    static const std::vector<std::pair<Op, const char *>> titles = {
        {Op::Equal, "is"},
        {Op::NotEqual, "is not"},
        {Op::BeginsWith, "begins with"},
        {Op::EndsWith, "ends with"},
        {Op::Contains, "contains"},
    };
    return titles;
}

std::unique_ptr<Row> comparisonRow(const QString &key)
{
    auto r = std::make_unique<Row>();
    r->type = Row::Type::Comparison;
    r->key = key;
    return r;
}

std::unique_ptr<Row> groupRow(Row::Type type)
{
    auto r = std::make_unique<Row>();
    r->type = type;
    return r;
}

std::unique_ptr<Row> fromNode(const FlowPredicate::Node &n)
{
    switch (n.kind) {
    case Kind::True:
        return groupRow(Row::Type::All);
    case Kind::False:
        return groupRow(Row::Type::Any);
    case Kind::Comparison: {
        auto r = comparisonRow(n.key);
        r->op = n.op;
        r->options = n.options;
        r->text = n.value;
        return r;
    }
    case Kind::Not: {
        auto r = groupRow(Row::Type::None);
        if (!n.children.empty()) {
            const FlowPredicate::Node &c = n.children.front();
            // NOT (a OR b) is "none of a, b"; NOT a is "none of a".
            if (c.kind == Kind::Or) {
                for (const auto &g : c.children) {
                    r->children.push_back(fromNode(g));
                }
            } else {
                r->children.push_back(fromNode(c));
            }
        }
        return r;
    }
    case Kind::And:
    case Kind::Or: {
        auto r = groupRow(n.kind == Kind::And ? Row::Type::All : Row::Type::Any);
        for (const auto &c : n.children) {
            r->children.push_back(fromNode(c));
        }
        return r;
    }
    }
    return groupRow(Row::Type::All);
}

FlowPredicate::Node toNode(const Row &r)
{
    if (r.type == Row::Type::Comparison) {
        return FlowPredicate::comparison(r.key, r.op, r.text, r.options);
    }
    std::vector<FlowPredicate::Node> children;
    for (const auto &c : r.children) {
        children.push_back(toNode(*c));
    }
    switch (r.type) {
    case Row::Type::All:
        return FlowPredicate::compound(Kind::And, std::move(children));
    case Row::Type::Any:
        return FlowPredicate::compound(Kind::Or, std::move(children));
    default:
        break;
    }
    std::vector<FlowPredicate::Node> one;
    one.push_back(children.size() == 1 ? std::move(children.front())
                                       : FlowPredicate::compound(Kind::Or, std::move(children)));
    return FlowPredicate::compound(Kind::Not, std::move(one));
}

int countRows(const Row *r)
{
    if (r == nullptr) {
        return 0;
    }
    int n = 1;
    for (const auto &c : r->children) {
        n += countRows(c.get());
    }
    return n;
}

// The group holding `row`, or null for the outer group (or a row not in the tree).
Row *parentOf(Row *tree, const Row *row)
{
    for (auto &c : tree->children) {
        if (c.get() == row) {
            return tree;
        }
        if (Row *p = parentOf(c.get(), row)) {
            return p;
        }
    }
    return nullptr;
}

} // namespace

PredicateEditor::PredicateEditor(QWidget *parent) : QWidget(parent)
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(2);
}

PredicateEditor::~PredicateEditor() = default;

void PredicateEditor::setColumns(const QStringList &columns)
{
    m_columns = columns;
    rebuild();
}

void PredicateEditor::addRow()
{
    const QString key = m_columns.isEmpty() ? QString() : m_columns.front();
    if (!m_root) {
        m_root = groupRow(Row::Type::All);
    }
    m_root->children.push_back(comparisonRow(key));
    rebuild();
    emit changed();
}

void PredicateEditor::setPredicate(const FlowPredicate &predicate)
{
    std::unique_ptr<Row> root = fromNode(predicate.root());
    if (root->type == Row::Type::Comparison) {
        auto group = groupRow(Row::Type::All);
        group->children.push_back(std::move(root));
        root = std::move(group);
    }
    m_root = std::move(root);
    rebuild();
    emit changed();
}

std::optional<FlowPredicate> PredicateEditor::predicate() const
{
    if (!m_root) {
        return std::nullopt;
    }
    return FlowPredicate(toNode(*m_root));
}

int PredicateEditor::rowCount() const
{
    return countRows(m_root.get());
}

void PredicateEditor::removeRow(Row *row)
{
    if (row == nullptr || !m_root) {
        return;
    }
    // The row's widgets stay connected until the rebuild: keep the row alive till then.
    if (row == m_root.get()) {
        m_removed.push_back(std::move(m_root));
    } else if (Row *p = parentOf(m_root.get(), row)) {
        auto &v = p->children;
        auto it = std::find_if(v.begin(), v.end(), [row](const auto &c) { return c.get() == row; });
        m_removed.push_back(std::move(*it));
        v.erase(it);
    }
    // Widgets of the removed row may be the sender: rebuild once control is back in the loop.
    QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    emit changed();
}

void PredicateEditor::addRowAt(Row *row, bool group)
{
    if (row == nullptr || !m_root) {
        return;
    }
    const QString key = m_columns.isEmpty() ? QString() : m_columns.front();
    std::unique_ptr<Row> added = comparisonRow(key);
    if (group) {
        auto g = groupRow(Row::Type::Any);
        g->children.push_back(std::move(added));
        added = std::move(g);
    }
    // The new comparison's text field takes the keyboard once its widgets exist.
    m_focus_row = added->type == Row::Type::Comparison ? added.get()
                                                       : added->children.front().get();
    if (row->type != Row::Type::Comparison) {
        row->children.push_back(std::move(added));
    } else if (Row *p = parentOf(m_root.get(), row)) {
        auto &v = p->children;
        auto it = std::find_if(v.begin(), v.end(), [row](const auto &c) { return c.get() == row; });
        v.insert(it == v.end() ? it : it + 1, std::move(added));
    }
    QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    emit changed();
}

void PredicateEditor::rebuild()
{
    if (m_rows != nullptr) {
        for (QObject *o : m_rows->findChildren<QObject *>()) {
            o->disconnect(this);
        }
        // No handler of these widgets is running: removals and additions from a row's own
        // buttons rebuild from the event loop.
        delete m_rows;
        m_removed.clear();
    }
    m_rows = new QWidget(this);
    auto *rows = new QVBoxLayout(m_rows);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    m_layout->insertWidget(0, m_rows);
    if (m_root) {
        addRowWidgets(m_root.get(), nullptr, 0);
    }
    rows->addStretch(1);
}

void PredicateEditor::addRowWidgets(Row *row, Row *parent, int depth)
{
    Q_UNUSED(parent);
    auto *line = new QWidget(m_rows);
    auto *h = new QHBoxLayout(line);
    h->setContentsMargins(depth * kIndent + 4, 0, 4, 0);
    if (row->type == Row::Type::Comparison) {
        auto *column = new QComboBox(line);
        column->setObjectName(QStringLiteral("column"));
        QStringList keys = m_columns;
        if (!row->key.isEmpty() && !keys.contains(row->key)) {
            keys << row->key; // a stored key that is no column of this table stays as it was
        }
        column->addItems(keys);
        column->setCurrentIndex(int(keys.indexOf(row->key)));
        connect(column, &QComboBox::currentTextChanged, this, [this, row](const QString &k) {
            row->key = k;
            emit changed();
        });
        auto *op = new QComboBox(line);
        op->setObjectName(QStringLiteral("operator"));
        for (const auto &[o, title] : operatorTitles()) {
            op->addItem(tr(title), int(o));
            if (o == row->op) {
                op->setCurrentIndex(op->count() - 1);
            }
        }
        connect(op, &QComboBox::currentIndexChanged, this, [this, row, op](int i) {
            row->op = Op(op->itemData(i).toInt());
            emit changed();
        });
        auto *text = new QLineEdit(row->text, line);
        text->setObjectName(QStringLiteral("text"));
        text->setMinimumWidth(160);
        connect(text, &QLineEdit::textEdited, this, [this, row](const QString &t) {
            row->text = t;
            emit changed();
        });
        h->addWidget(column);
        h->addWidget(op);
        h->addWidget(text, 1);
        if (row == m_focus_row) {
            m_focus_row = nullptr;
            text->setFocus(Qt::OtherFocusReason);
        }
    } else {
        auto *type = new QComboBox(line);
        type->setObjectName(QStringLiteral("group"));
        type->addItem(tr("All"), int(Row::Type::All));
        type->addItem(tr("Any"), int(Row::Type::Any));
        type->addItem(tr("None"), int(Row::Type::None));
        type->setCurrentIndex(type->findData(int(row->type)));
        connect(type, &QComboBox::currentIndexChanged, this, [this, row, type](int i) {
            row->type = Row::Type(type->itemData(i).toInt());
            emit changed();
        });
        h->addWidget(type);
        h->addWidget(new QLabel(tr("of the following are true"), line));
        h->addStretch(1);
    }
    auto *remove = new QToolButton(line);
    remove->setObjectName(QStringLiteral("remove"));
    remove->setText(QStringLiteral("\u2212"));
    remove->setToolTip(tr("Remove this row"));
    connect(remove, &QToolButton::clicked, this, [this, row] { removeRow(row); });
    auto *add = new QToolButton(line);
    add->setObjectName(QStringLiteral("add"));
    add->setText(QStringLiteral("+"));
    if (row->type == Row::Type::Comparison) {
        add->setToolTip(tr("Add a comparison after this row"));
        connect(add, &QToolButton::clicked, this, [this, row] { addRowAt(row, false); });
    } else {
        add->setToolTip(tr("Add a comparison or a group to this group"));
        auto *menu = new QMenu(add);
        menu->addAction(tr("Add Comparison"), this, [this, row] { addRowAt(row, false); });
        menu->addAction(tr("Add Group"), this, [this, row] { addRowAt(row, true); });
        add->setMenu(menu);
        add->setPopupMode(QToolButton::InstantPopup);
    }
    h->addWidget(remove);
    h->addWidget(add);
    static_cast<QVBoxLayout *>(m_rows->layout())->addWidget(line);
    for (const auto &c : row->children) {
        addRowWidgets(c.get(), row, depth + 1);
    }
}
