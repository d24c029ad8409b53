// The base of every tool panel in the tool window: a view that shows one tool's options, loads
// its settings when it enters the window and saves them when it leaves, and (for panels with an
// interface list) follows network configuration changes while it is shown.
#pragma once

#include "ActionMenu.h"
#include "Bus.h"

#include <QHash>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QWidget>

class ActionWindow;
class QComboBox;

class ToolPanel : public QWidget, public Listener
{
    Q_OBJECT
public:
    ToolPanel(ActionWindow *owner, ActionMenu::ActionType tool, const QString &settingsPrefix,
              QWidget *parent = nullptr);
    ~ToolPanel() override;

    ActionWindow *owner() const { return m_owner; }
    ActionMenu::ActionType tool() const { return m_tool; }
    // The settings key prefix of the panel ("TRACE_", "PING_", ...).
    QString settingsPrefix() const { return m_prefix; }

    // The panel's view is entering the panel area: settings into the widgets. Subclasses call
    // the base first.
    virtual void viewWillAppear();
    // The panel's view is leaving (tool switch, end of a run, window closing): widgets into
    // the settings. Subclasses call the base last.
    virtual void viewWillDisappear();
    virtual void loadDefaults() {}
    virtual void saveDefaults() {}

    // Panels with an interface pop-up return true: they then hear KEY_NETCONFIG while shown
    // and rebuild their list in networkConfigChanged (GUI thread).
    virtual bool followsNetworkConfig() const { return false; }
    virtual void networkConfigChanged() {}
    // The interface pop-up, for panels with one: the window keeps its choice across the
    // panel's rebuild at the end of a run.
    virtual QComboBox *interfaceList() const { return nullptr; }

    // An outside run request for this tool: the ASN and Net Scan panels take the IP version
    // and the "prefixLen" extra here. GUI thread, before the run starts.
    virtual void applyExternal(const QString &ipVersion, const QMap<QString, QString> &extra);
    // Whether the panel's tool exists in this build; an unavailable tool cannot run.
    virtual bool available() const { return true; }
    // The server list a menu command edits (tags 1025, 1026), and whether it may now.
    virtual QComboBox *serverList() const { return nullptr; }
    virtual bool serverListEnabled() const { return false; }

    bool isShown() const { return m_shown; }

    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override;
    bool listenOnMainThread() const override { return true; }

protected:
    // Rebuilds an interface pop-up after its two fixed items from the current interfaces and
    // keeps the chosen name; a name no longer listed falls back to the first item (no
    // particular interface).
    static void refillInterfaces(QComboBox *box);
    // The most-recently-used rule of a server list: the box's trimmed text becomes item 0 (an
    // equal item is removed first) and the list is cut to `max` items.
    static void moveServerToTop(QComboBox *box, int max);
    // A server the user typed and ran with, without confirming it, is kept the same way: the
    // panel is reloaded at the end of every run and would otherwise show item 0 again.
    static void keepTypedServer(QComboBox *box, int max);
    // Writes a setting (bool or integer) only when the settings hold another value: every
    // write goes to disk, and panels are saved at every Stop.
    static void store(const QString &key, const QVariant &value);
    // The interface an interface pop-up names: "" for its two fixed items or none.
    static QString chosenInterface(const QComboBox *box);

private:
    ActionWindow *m_owner;
    ActionMenu::ActionType m_tool;
    QString m_prefix;
    bool m_shown = false;
    bool m_listening = false;
};

// The panel of a tool this build does not have: says so plainly; the window disables the
// action button while it is shown.
class UnavailablePanel final : public ToolPanel
{
    Q_OBJECT
public:
    UnavailablePanel(ActionWindow *owner, ActionMenu::ActionType tool, const QString &prefix,
                     QWidget *parent = nullptr);
    bool available() const override { return false; }
};
