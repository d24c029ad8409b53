// The "Bandwidth" settings pane: which of the four rates are drawn and in which colours, the
// averaging, the history kept, the redraw period, the line width, filling and the scale. One
// instance exists (BandwidthSettings::pane()); the bandwidth window borrows it for
// its popover, and every reader reads the live state of its controls and its three cached
// integers. The "BW_" keys of these controls live here.
#pragma once

#include "Bus.h"
#include "SettingsWindow.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <memory>

class QAbstractButton;
class QCheckBox;
class QRadioButton;
class QSpinBox;
class SettingsTable;
class ColourWell;
class ValueSlider;
namespace Ui
{
class BandwidthSettings;
}

// "bandwidthsettings.changed": the pane saved; the object is the BandwidthSettings that did.
extern const QString BANDWIDTHSETTINGS_KEY;

class BandwidthSettings : public QWidget, public PreferencesPane, public Listener
{
    Q_OBJECT
public:
    // Builds the controls and loads the stored settings at once.
    BandwidthSettings();
    // The settings window's Bandwidth pane, made on first use; it goes with the settings
    // window that took it (a later call makes another).
    static BandwidthSettings *pane();
    ~BandwidthSettings() override;

    QString preferencesIdentifier() const override { return QStringLiteral("Bandwidth"); }
    QString preferencesTitle() const override { return tr("Bandwidth"); }
    QIcon preferencesIcon() const override;
    // The pane's place in the settings window; the controls live in it unless borrowed.
    QWidget *preferencesView() override { return m_home; }

    // Puts the controls back into the settings window's pane after a borrower is done.
    void returnHome();

    void viewDidLoad();
    void loadDefaults();
    void saveDefaults();

    // Actions.
    void avgSlidingWindow();
    void avgExponential();
    void linearScale();
    void logScale();
    void endEditing(QSpinBox *field);

    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override
    {
        return QStringLiteral("BandwidthSettingsView: BANDWIDTHSETTINGS_KEY");
    }
    bool listenOnMainThread() const override { return true; }

    // Line width exponent of the slider (width = 10^value).
    double lineSize() const;

    ColourWell *m_color_in_bps = nullptr;
    ColourWell *m_color_in_pps = nullptr;
    ColourWell *m_color_out_bps = nullptr;
    ColourWell *m_color_out_pps = nullptr;
    QCheckBox *m_show_in_bps = nullptr;
    QCheckBox *m_show_in_pps = nullptr;
    QCheckBox *m_show_out_bps = nullptr;
    QCheckBox *m_show_out_pps = nullptr;
    ValueSlider *m_line_size = nullptr;
    QCheckBox *m_fill_graphs = nullptr;
    QRadioButton *m_avg_slide = nullptr;
    QRadioButton *m_avg_exp = nullptr;
    QSpinBox *m_avg_interval = nullptr;
    QSpinBox *m_retention = nullptr;
    QSpinBox *m_refresh = nullptr;
    QRadioButton *m_log_scale = nullptr;
    QRadioButton *m_linear_scale = nullptr;

    int m_avg_interval_value = 1;
    int m_retention_value = 1;
    int m_refresh_value = 1;
    bool m_initialised = false;

    static const QColor kInBps;
    static const QColor kInPps;
    static const QColor kOutBps;
    static const QColor kOutPps;

protected:
    // Leaving view saves, as the pane's other ways out do.
    void hideEvent(QHideEvent *event) override;

private:
    // The pane's stored settings ("BW_" keys) and their defaults.
    SettingsTable settings();
    // A radio button's action: its partner takes the opposite state, then everything is saved.
    void keepOpposite(QRadioButton *clicked, QRadioButton *partner);

    std::unique_ptr<Ui::BandwidthSettings> ui;
    QPointer<QWidget> m_home;
};
