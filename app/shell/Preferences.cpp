// The settings window and its accessors.
#include "Preferences.h"

#include "Bus.h"
#include "PreferencesDesktop.h"
#include "PreferencesGeneral.h"
#include "PreferencesTracePing.h"
#include "SettingsSnapshot.h"
#include "Shell.h"
#include "SparklePreferences.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QRadioButton>

#include <algorithm>

namespace
{
Preferences *g_shared = nullptr;
}

Preferences &Preferences::shared()
{
    if (g_shared == nullptr) {
        g_shared = new Preferences;
        qAddPostRoutine(&Preferences::destroyShared);
    }
    return *g_shared;
}

bool Preferences::exists()
{
    return g_shared != nullptr;
}

void Preferences::destroyShared()
{
    delete g_shared;
    g_shared = nullptr;
}

Preferences::Preferences()
    : prefsGeneral(new PreferencesGeneral), prefsTracePing(new PreferencesTracePing),
      prefsDesktop(new PreferencesDesktop), prefsUpdate(new SparklePreferences)
{
    setObjectName(QStringLiteral("Preferences"));
    // Toolbar order: General, Trace and Ping, the features' panes (map settings, bandwidth),
    // Desktop, Update.
    struct Placed {
        int order;
        PreferencesPane *pane;
    };
    QList<Placed> placed = {{10, prefsGeneral}, {20, prefsTracePing}, {50, prefsDesktop},
                            {60, prefsUpdate}};
    for (const Shell::Pane &p : Shell::shared().panes()) {
        PreferencesPane *pane = p.make ? p.make() : nullptr;
        if (pane == nullptr)
            continue;
        m_feature_panes.append({pane, p.load, p.save});
        placed.append({p.order, pane});
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed &a, const Placed &b) { return a.order < b.order; });
    QList<PreferencesPane *> panes;
    for (const Placed &p : placed)
        panes.append(p.pane);
    setPreferencesViewControllers(panes);
    titleAppearsTransparent = true;
    showToolbarSeparator = true;
    showToolbarItemsAsSegmentedControl = false;
    allowsVibrancy = false;
    centerToolbarItems = false;
}

Preferences::~Preferences() = default; // the panes' views are children of the stack

void Preferences::loadPreferences()
{
    prefsDesktop->load();
    prefsGeneral->load();
    prefsTracePing->load();
    for (const FeaturePane &p : m_feature_panes)
        if (p.load)
            p.load(p.pane);
    // These two panes' controls are read live and were written only at quit: a change is
    // written as it is made, so a killed application or another reader of the file finds it.
    // The other panes save their own changes.
    PreferencesPane::saveOnChanges(prefsGeneral, [this] { prefsGeneral->save(); });
    PreferencesPane::saveOnChanges(prefsTracePing, [this] { prefsTracePing->save(); });
}

void Preferences::savePreferences()
{
    prefsDesktop->save();
    prefsGeneral->save();
    prefsTracePing->save();
    for (const FeaturePane &p : m_feature_panes)
        if (p.save)
            p.save(p.pane);
}

void Preferences::stopMenubar()
{
    prefsGeneral->stopStatusBar();
}

int Preferences::dnsTimeout()
{
    return SettingsSnapshot::current()->dnsTimeout;
}

QString Preferences::geoServer()
{
    return SettingsSnapshot::current()->geoServer;
}

int Preferences::menubarDisplay()
{
    return SettingsSnapshot::current()->menubarDisplay;
}

bool Preferences::resumeMonitors() const
{
    return prefsGeneral->m_resume_monitors->isChecked();
}

bool Preferences::lanDiscovery() const
{
    return prefsGeneral->m_lan_discovery->isChecked();
}

void Preferences::setMenubarDisplay(int type)
{
    prefsGeneral->setStatusbarType(type);
}

int Preferences::desktopProvider() const
{
    return prefsDesktop->m_provider;
}

int Preferences::desktopFillStyle() const
{
    return prefsDesktop->m_fill_style->currentIndex();
}

QColor Preferences::desktopFillColour() const
{
    return prefsDesktop->fillColour();
}

QList<ShellSettings::Choice> Preferences::desktopChoices() const
{
    QList<Choice> choices;
    for (const QRadioButton *button :
         {prefsDesktop->m_use_default, prefsDesktop->m_use_map, prefsDesktop->m_use_localnetwork,
          prefsDesktop->m_use_flow_treemap})
        choices.append({button->text(), !button->isHidden() && button->isEnabled()});
    return choices;
}

void Preferences::chooseDesktopProvider(int provider)
{
    prefsDesktop->m_provider = provider;
    prefsDesktop->selectButton(provider);
    prefsDesktop->save();
}

void Preferences::refreshExternalAddress()
{
    prefsGeneral->refreshExternalIP();
}

int Preferences::maskLength(int family) const
{
    return prefsTracePing->maskLength(family);
}

void Preferences::showPane(const QString &identifier)
{
    if (identifier.isEmpty())
        showPreferences();
    else
        showPreferences(identifier);
}
