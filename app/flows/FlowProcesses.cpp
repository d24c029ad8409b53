// A window's switch onto the shared process attribution.
#include "FlowProcesses.h"

void FlowProcesses::setEnabled(bool enabled)
{
    m_enabled.value(enabled);
}

bool FlowProcesses::isEnabled() const
{
    return m_enabled.value();
}

FlowProcInfo FlowProcesses::addPid(int32_t pid)
{
    if (!m_enabled.value() || pid <= 0)
        return FlowProcInfo{};
    return ProcessAttribution::shared().pidInfo(pid);
}

void FlowProcesses::updateFlowMaps()
{
    if (m_enabled.value())
        ProcessAttribution::shared().want();
}

std::optional<FlowProcInfo> FlowProcesses::getProcInfoForFlow(const Flow &flow, bool add,
                                                              const QList<netmask_t> &netmasks)
{
    if (!m_enabled.value())
        return std::nullopt;
    if (!add && flow.m_flow.pid > 0)
        return ProcessAttribution::shared().pidInfo(flow.m_flow.pid);
    return ProcessAttribution::shared().lookup(flow, netmasks);
}
