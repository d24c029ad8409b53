// The list editor dialog.
#include "ListEditor.h"
#include "Controls.h"
#include "Strings.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

ListEditor::ListEditor(QWidget *parent)
    : QDialog(parent), m_label(new QLabel(this)), m_list(new QListWidget(this))
{
    setWindowTitle(tr("Edit List"));
    m_label->setTextFormat(Qt::PlainText);
    auto *add = new QPushButton(tr("Add"), this);
    auto *remove = new QPushButton(tr("Remove"), this);
    auto *up = new QPushButton(tr("Up"), this);
    auto *down = new QPushButton(tr("Down"), this);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(add, &QPushButton::clicked, this, &ListEditor::addItem);
    connect(remove, &QPushButton::clicked, this, &ListEditor::removeSelected);
    connect(up, &QPushButton::clicked, this, [this] { moveSelected(-1); });
    connect(down, &QPushButton::clicked, this, [this] { moveSelected(1); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *side = new QVBoxLayout;
    side->addWidget(add);
    side->addWidget(remove);
    side->addWidget(up);
    side->addWidget(down);
    side->addStretch();
    auto *middle = new QHBoxLayout;
    middle->addWidget(m_list);
    middle->addLayout(side);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
    layout->addLayout(middle);
    layout->addWidget(buttons);
}

void ListEditor::wakeup()
{
    m_list->clear();
    m_label->clear();
}

void ListEditor::setLabel(const QString &label)
{
    m_label->setText(label);
}

void ListEditor::addItems(const QStringList &items)
{
    for (const QString &s : items) {
        auto *item = new QListWidgetItem(s, m_list);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
    }
}

QStringList ListEditor::getItems() const
{
    QStringList out;
    for (int i = 0; i < m_list->count(); ++i) {
        const QString s = trim(m_list->item(i)->text());
        if (!s.isEmpty()) {
            out << s;
        }
    }
    return out;
}

void ListEditor::addItem()
{
    auto *item = new QListWidgetItem(QString(), m_list);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    m_list->setCurrentItem(item);
    m_list->editItem(item);
}

void ListEditor::removeSelected()
{
    const int row = m_list->currentRow();
    if (row >= 0) {
        delete m_list->takeItem(row);
    }
}

void ListEditor::moveSelected(int delta)
{
    const int row = m_list->currentRow();
    const int to = row + delta;
    if (row < 0 || to < 0 || to >= m_list->count()) {
        return;
    }
    QListWidgetItem *item = m_list->takeItem(row);
    m_list->insertItem(to, item);
    m_list->setCurrentRow(to);
}

bool listEditor(QComboBox *combo, QWidget *window, const QString &label)
{
    if (combo == nullptr) {
        return false;
    }
    ListEditor editor(window);
    editor.setWindowModality(Qt::WindowModal);
    editor.wakeup();
    editor.setLabel(label);
    editor.addItems(items(combo));
    if (editor.exec() != QDialog::Accepted) {
        return false;
    }
    setItems(combo, editor.getItems());
    return true;
}
