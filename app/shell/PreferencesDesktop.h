// The Desktop settings pane: which window, if any, draws the desktop picture, with the fill
// style and colour. Every change is saved and announced on the bus under DESKTOP_PREFS_KEY.
#pragma once

#include "SettingsWindow.h"
#include "ShellSettings.h"

#include <QColor>
#include <QWidget>

#include <memory>

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QPushButton;
class QRadioButton;
namespace Ui
{
class PreferencesDesktop;
}

class PreferencesDesktop : public QWidget, public PreferencesPane
{
    Q_OBJECT
public:
    static constexpr int kProviderDefault = ShellSettings::kProviderDefault;
    static constexpr int kProviderMap = ShellSettings::kProviderMap;
    static constexpr int kProviderLocalNetwork = ShellSettings::kProviderLocalNetwork;
    static constexpr int kProviderTreemap = ShellSettings::kProviderTreemap;

    explicit PreferencesDesktop(QWidget *parent = nullptr);
    ~PreferencesDesktop() override;

    QString preferencesIdentifier() const override { return QStringLiteral("Desktop"); }
    QString preferencesTitle() const override { return tr("Desktop"); }
    QIcon preferencesIcon() const override;
    QWidget *preferencesView() override { return this; }

    void load();
    void save();
    void selectButton(int tag);
    QColor fillColour() const { return m_colour; }
    void setFillColour(const QColor &colour);

    QRadioButton *m_use_default;
    QRadioButton *m_use_map;
    QRadioButton *m_use_localnetwork;
    QRadioButton *m_use_flow_treemap;
    QComboBox *m_fill_style;
    QPushButton *m_bg_fillcolor;
    int m_provider = kProviderDefault;

private:
    void useProvider(QAbstractButton *sender);
    void changeFillType();
    void chooseColour();

    std::unique_ptr<Ui::PreferencesDesktop> ui;
    QColor m_colour;
};
