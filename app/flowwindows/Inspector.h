// Inspector: the listener of INSPECTOR_KEY that owns the statistics inspector panel. It shows
// the first flow monitor's per-second payloads while the panel is visible and ignores the
// others. The shell makes one at start and shows its panel from the Window menu.
#pragma once

#include "Bus.h"
#include "FlowInspector.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The first flow monitor as the panel sees it.
struct InspectorMonitor {
    int64_t id = 0;
    QString title; // its data-source title: the interface, or the NetFlow label with its port
};

// How the panel reaches the registry of flow monitors; registry() asks the application's.
struct InspectorMonitors {
    std::function<std::optional<InspectorMonitor>()> first;
    std::function<void()> clearFirst; // clears the first monitor's flows, when there is one

    static InspectorMonitors registry();
};

class Inspector final : public Listener
{
public:
    explicit Inspector(InspectorMonitors monitors = InspectorMonitors::registry(),
                       InspectorLookups lookups = InspectorLookups::services());
    ~Inspector() override;
    Inspector(const Inspector &) = delete;
    Inspector &operator=(const Inspector &) = delete;

    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override;
    // The panel's widgets live on the GUI thread, so the bus delivers there.
    bool listenOnMainThread() const override { return true; }

    // Listens for INSPECTOR_KEY, loads the panel on first use, starts its repeater unless it
    // runs, and shows it.
    FlowInspector *showInspector();
    // Whether the panel is loaded and visible.
    bool visible() const;
    // A flow monitor closes: the panel's flow numbers go while it is visible.
    void monitorClosed();

    // The application's wiring: one Inspector made with the shell, its panel in the Window
    // menu, and its visible flag saved at quit and reopening it at launch.
    static void registerWithApplication();
    // The one made with the shell, while it exists.
    static Inspector *current();

    // The panel; none until first shown.
    std::unique_ptr<FlowInspector> m_inspector;

private:
    InspectorMonitors m_monitors;
    InspectorLookups m_lookups;
};
