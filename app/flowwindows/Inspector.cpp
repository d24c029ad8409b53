// The statistics inspector's listener (see Inspector.h).
#include "Inspector.h"

#include "FlowMonitor.h"
#include "FlowMonitors.h"
#include "Shell.h"

#include <QObject>

InspectorMonitors InspectorMonitors::registry()
{
    InspectorMonitors m;
    m.first = []() -> std::optional<InspectorMonitor> {
        const FlowMonitor *first = FlowMonitors::shared().first();
        if (first == nullptr)
            return std::nullopt;
        return InspectorMonitor{first->m_monitor_id, first->dataSourceTitle()};
    };
    m.clearFirst = [] {
        if (FlowMonitor *first = FlowMonitors::shared().first())
            first->clearFlows();
    };
    return m;
}

namespace
{
// The one the shell made.
Inspector *g_current = nullptr;
} // namespace

Inspector::Inspector(InspectorMonitors monitors, InspectorLookups lookups)
    : m_monitors(std::move(monitors)), m_lookups(std::move(lookups))
{
}

Inspector::~Inspector()
{
    RemoveListener(this);
    if (g_current == this)
        g_current = nullptr;
}

QString Inspector::listenDescription() const
{
    return QStringLiteral("Inspector: INSPECTOR_KEY");
}

bool Inspector::visible() const
{
    return m_inspector && m_inspector->isVisible();
}

void Inspector::listenForMessage(const QString &key, const BusObject &object)
{
    if (key != INSPECTOR_KEY || !visible())
        return;
    const auto *data = std::any_cast<InspectorFlowData>(&object);
    if (data == nullptr)
        return;
    const std::optional<InspectorMonitor> first = m_monitors.first();
    if (!first || first->id != data->monitor_id)
        return;
    if (!data->flowstats || !data->capture)
        return;
    if (visible())
        m_inspector->updateFlows(first->title, *data->flowstats, *data->capture, first->id);
}

FlowInspector *Inspector::showInspector()
{
    AddListener(INSPECTOR_KEY, this);
    if (!m_inspector)
        m_inspector = std::make_unique<FlowInspector>(m_lookups, m_monitors.clearFirst);
    if (!m_inspector->running())
        m_inspector->startTimer();
    m_inspector->show();
    m_inspector->raise();
    m_inspector->activateWindow();
    return m_inspector.get();
}

void Inspector::monitorClosed()
{
    if (visible())
        m_inspector->clearFlows();
}

Inspector *Inspector::current()
{
    return g_current;
}

void Inspector::registerWithApplication()
{
    Shell &shell = Shell::shared();
    shell.registerMadeWithShell(QStringLiteral("Inspector"), [] {
        auto made = std::make_shared<Inspector>();
        g_current = made.get();
        return std::shared_ptr<void>(made);
    });
    shell.registerWindow(QStringLiteral("INSPECTOR_WindowVisible"), QObject::tr("Flow Inspector"),
                         []() -> QWidget * {
                             Inspector *inspector = current();
                             return inspector != nullptr ? inspector->showInspector() : nullptr;
                         });
}
