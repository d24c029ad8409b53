// The flow filter sheet.
#include "FlowFilter.h"
#include "ui_FlowFilter.h"

#include "Defaults.h"
#include "PredicateEditor.h"

const QString FlowFilter::default_predicate = QStringLiteral("TRUEPREDICATE");
const QString FlowFilter::PREDICATE_KEY = QStringLiteral("FLOW_EDITOR_Predicate");

FlowFilter::FlowFilter(QWidget *parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::FlowFilter>())
{
    m_ui->setupUi(this);
    setWindowModality(Qt::WindowModal);
    m_flowfilter.setInterval(250);
    connect(&m_flowfilter, &QTimer::timeout, this, &FlowFilter::updateText);
    connect(m_ui->m_ok, &QPushButton::clicked, this, &FlowFilter::buttonOK);
    connect(m_ui->m_clear, &QPushButton::clicked, this, &FlowFilter::buttonClear);
    connect(m_ui->m_cancel, &QPushButton::clicked, this, &FlowFilter::buttonCancel);
    // The sheet's end stops the refresh, whichever button ended it.
    connect(this, &QDialog::finished, &m_flowfilter, &QTimer::stop);
    m_predicate = std::make_shared<const FlowPredicate>();
}

FlowFilter::~FlowFilter() = default;

PredicateEditor *FlowFilter::editor() const
{
    return m_ui->m_editor;
}

QLineEdit *FlowFilter::textLine() const
{
    return m_ui->m_text;
}

void FlowFilter::addColumns(const QString &prefix, const QStringList &columns)
{
    m_prefix = prefix;
    editor()->setColumns(columns);
    editor()->addRow();
    loadPredicate();
    setCondition(editor()->predicate());
}

void FlowFilter::setPrefix(const QString &prefix)
{
    if (prefix == m_prefix)
        return;
    m_prefix = prefix;
    if (const auto p = condition())
        Defaults::shared().saveString(m_prefix + PREDICATE_KEY, p->format());
}

void FlowFilter::showSheet(QWidget *window)
{
    m_mainWindow = window;
    if (window != nullptr && parentWidget() != window) {
        setParent(window, windowFlags());
    }
    showText();
    m_flowfilter.start();
    open();
}

bool FlowFilter::matches(const FlowPredicate::Lookup &row) const
{
    const auto p = condition();
    return p && p->evaluate(row);
}

bool FlowFilter::matches(const QHash<QString, QString> &row) const
{
    const auto p = condition();
    return p && p->evaluate(row);
}

bool FlowFilter::matches(const FlowRow &row) const
{
    const auto p = condition();
    return p && p->evaluate([&row](const QString &key) { return row.find(key); });
}

std::optional<std::vector<int>> FlowFilter::readKeys() const
{
    std::vector<int> keys;
    bool known = true;
    const std::function<void(const FlowPredicate::Node &)> walk = [&](const FlowPredicate::Node &n) {
        if (n.kind == FlowPredicate::Kind::Comparison) {
            const int k = flowtable::keyIndex(n.key);
            if (k < 0)
                known = false;
            else
                keys.push_back(k);
        }
        for (const FlowPredicate::Node &c : n.children)
            walk(c);
    };
    if (const auto p = condition())
        walk(p->root());
    if (!known)
        return std::nullopt;
    return keys;
}

std::shared_ptr<const FlowPredicate> FlowFilter::condition() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_predicate;
}

void FlowFilter::setCondition(const std::optional<FlowPredicate> &p)
{
    auto next = p ? std::make_shared<const FlowPredicate>(*p) : nullptr;
    std::lock_guard<std::mutex> hold(m_mutex);
    m_predicate = std::move(next);
}

void FlowFilter::loadPredicate()
{
    const QString key = m_prefix + PREDICATE_KEY;
    Defaults &d = Defaults::shared();
    if (!d.contains(key)) {
        editor()->setPredicate(*FlowPredicate::parse(default_predicate));
    } else if (const auto p = FlowPredicate::parse(d.loadString(key, QString()))) {
        editor()->setPredicate(*p);
    }
    // A stored text that does not parse leaves the editor's rows as they are.
    showText();
}

void FlowFilter::savePredicate()
{
    if (const auto p = editor()->predicate()) {
        Defaults::shared().saveString(m_prefix + PREDICATE_KEY, p->format());
    }
    showText();
}

void FlowFilter::showText()
{
    textLine()->clear();
    if (const auto p = editor()->predicate()) {
        textLine()->setText(p->format());
        textLine()->setCursorPosition(0); // a long condition shows from its start
    }
}

void FlowFilter::updateText()
{
    const auto p = editor()->predicate();
    if (!p) {
        return;
    }
    const QString text = p->format();
    if (text != textLine()->text()) {
        textLine()->setText(text);
        textLine()->setCursorPosition(0);
    }
}

void FlowFilter::buttonOK()
{
    savePredicate();
    setCondition(editor()->predicate());
    QDialog::accept();
}

void FlowFilter::buttonClear()
{
    editor()->setPredicate(*FlowPredicate::parse(default_predicate));
}

void FlowFilter::buttonCancel()
{
    reject();
}

void FlowFilter::reject()
{
    loadPredicate();
    QDialog::reject();
}
