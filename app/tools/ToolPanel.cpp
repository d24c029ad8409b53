// Tool panel base and the panel shown for tools that are not in this build.
#include "ToolPanel.h"

#include "Defaults.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"

#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

ToolPanel::ToolPanel(ActionWindow *owner, ActionMenu::ActionType tool,
                     const QString &settingsPrefix, QWidget *parent)
    : QWidget(parent), m_owner(owner), m_tool(tool), m_prefix(settingsPrefix)
{
}

ToolPanel::~ToolPanel()
{
    if (m_listening) {
        RemoveListener(KEY_NETCONFIG, this);
    }
}

void ToolPanel::refillInterfaces(QComboBox *box)
{
    const QString chosen = box->currentIndex() >= 0 ? box->currentText() : QString();
    while (box->count() > 2) {
        box->removeItem(2);
    }
    const std::shared_ptr<const NetworkDevices> devices = NetworkConfigMonitor::shared().devices();
    if (devices) {
        box->addItems(devices->getdevicenames(3));
    }
    const int again = chosen.isEmpty() ? -1 : box->findText(chosen);
    box->setCurrentIndex(again >= 0 ? again : 0);
}

void ToolPanel::moveServerToTop(QComboBox *box, int max)
{
    const QString t = box->currentText().trimmed();
    const int found = box->findText(t, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found >= 0) {
        box->removeItem(found);
    }
    box->insertItem(0, t);
    while (box->count() > max) {
        box->removeItem(max);
    }
    box->setCurrentIndex(0);
}

void ToolPanel::keepTypedServer(QComboBox *box, int max)
{
    const QString t = box->currentText().trimmed();
    // Text the run refuses as an option is not worth keeping.
    if (t.isEmpty() || t.startsWith(QLatin1Char('-')) ||
        (box->count() > 0 && box->itemText(0) == t)) {
        return;
    }
    moveServerToTop(box, max);
}

QString ToolPanel::chosenInterface(const QComboBox *box)
{
    return box->currentIndex() < 2 ? QString() : box->currentText();
}

void ToolPanel::store(const QString &key, const QVariant &value)
{
    Defaults &d = Defaults::shared();
    const bool known = d.contains(key);
    if (value.typeId() == QMetaType::Bool) {
        const bool v = value.toBool();
        if (!known || d.loadBool(key, !v) != v) {
            d.saveBool(key, v);
        }
    } else {
        const qint64 v = value.toLongLong();
        if (!known || d.loadInteger(key, v + 1) != v) {
            d.saveInteger(key, v);
        }
    }
}

void ToolPanel::viewWillAppear()
{
    m_shown = true;
    loadDefaults();
    if (followsNetworkConfig() && !m_listening) {
        AddListener(KEY_NETCONFIG, this);
        m_listening = true;
    }
}

void ToolPanel::viewWillDisappear()
{
    saveDefaults();
    if (m_listening) {
        RemoveListener(KEY_NETCONFIG, this);
        m_listening = false;
    }
    m_shown = false;
}

void ToolPanel::applyExternal(const QString &, const QMap<QString, QString> &) {}

void ToolPanel::listenForMessage(const QString &key, const BusObject &)
{
    if (key == KEY_NETCONFIG && m_shown) {
        networkConfigChanged();
    }
}

QString ToolPanel::listenDescription() const
{
    return QStringLiteral("ToolPanel ") + m_prefix + QStringLiteral(": KEY_NETCONFIG");
}

UnavailablePanel::UnavailablePanel(ActionWindow *owner, ActionMenu::ActionType tool,
                                   const QString &prefix, QWidget *parent)
    : ToolPanel(owner, tool, prefix, parent)
{
    auto *layout = new QVBoxLayout(this);
    const QString name = ActionMenu::shared().actionToName(tool).value_or(QString());
    auto *label =
        new QLabel(tr("The %1 tool is not available in this version of Pathlark.").arg(name), this);
    label->setObjectName(QStringLiteral("m_unavailable"));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
}
