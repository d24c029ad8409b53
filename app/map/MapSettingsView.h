// The map settings: protocol and port colours, the layers shown, the projection, line width,
// bandwidth scaling and night shading. One instance is the settings window's "Map" pane, the
// map window shows another; each saves on every change and announces it on MAPSETTINGS_KEY,
// and each reloads on the other's announcement. Loading settings into the controls never saves
// or announces: actions hang on user signals only.
// The colour queries (protocolColor, flowColor) answer on any thread from a snapshot the view
// publishes at each load and change, so a worker never waits for the GUI thread.
#pragma once

#include "Bus.h"
#include "Mutex.h"
#include "SettingsWindow.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

#include "nadr.h"

class ColorWell;
class DoubleSlider;
class PortColourModel;
class QCheckBox;
class QLineEdit;
class QRadioButton;
class QTableView;
class QToolButton;
class SettingsTable;
namespace Ui
{
class MapSettingsView;
}

// "mapsettings.changed"; the object is the MapSettingsView * that saved.
extern const QString MAPSETTINGS_KEY;

class MapSettingsView : public QWidget, public PreferencesPane, public Listener
{
    Q_OBJECT
public:
    struct port_data {
        int port = 0;
        QColor color;
    };

    explicit MapSettingsView(QWidget *parent = nullptr);
    ~MapSettingsView() override;
    // The settings window's Map pane, made on first use; it goes with the settings window that
    // took it (a later call makes another). existingPane() makes none (any thread).
    static MapSettingsView *pane();
    static MapSettingsView *existingPane();

    // Settings pane.
    QString preferencesIdentifier() const override { return preferencesTitle(); }
    QString preferencesTitle() const override { return tr("Map"); }
    QIcon preferencesIcon() const override;
    QWidget *preferencesView() override { return this; }

    // Bus: reloads on another view's MAPSETTINGS_KEY, never on its own.
    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override
    {
        return QStringLiteral("MapSettingsView: MAPSETTINGS_KEY");
    }
    bool listenOnMainThread() const override { return true; }

    virtual void initialise();
    virtual void loadDefaults();
    virtual void saveDefaults();
    virtual void enableControls();
    virtual void initDefaultColors();
    virtual void showSliderValues();
    // A value field finished editing: a number within its slider's range moves the slider and
    // saves; anything else selects the field's text.
    virtual void sliderValueChanged(QObject *sender);
    virtual int index_from_port(int port) const;
    // Adds the port after the largest (the lowest free one past 65535).
    virtual void addNewPort();
    virtual void deleteSelectedPort();
    // Selects the port's row, adding it first when it has none (0...65535 only).
    virtual void editPortColor(int port);
    virtual void scrollToPort(int port);
    // GUI thread only.
    virtual std::optional<QColor> findPortColor(uint16_t port);
    virtual void sortTable();

    // The port table.
    void updateSortKey(const QString &key, bool ascending);
    bool less_service(int port1, int port2, bool ascending) const;
    // Segment 0 adds a row, 1 deletes the selected one.
    void editPortTable(int segment);
    // The user typed `text` into the port cell of `row`; false when refused.
    bool endEditPort(int row, const QString &text);
    // The user chose a colour for the row.
    void colorChange(int row, const QColor &color);

    // Any thread.
    QColor protocolColor(int prot) const;
    QColor flowColor(const flow_t &flow) const;
    // The colour of a protocol before any settings are loaded.
    static QColor defaultProtocolColor(int prot);
    // The port's service name (TCP's, else UDP's), empty when it has none.
    static QString serviceName(int port);
    // The hue rule of every port colour the view makes.
    static QColor portColor(int port);

    // Outlets.
    ColorWell *m_color_tcp;
    ColorWell *m_color_udp;
    ColorWell *m_color_other;
    QCheckBox *m_show_routes;
    QCheckBox *m_show_flows;
    QCheckBox *m_show_places;
    QRadioButton *m_use_mercator;
    QRadioButton *m_use_miller;
    DoubleSlider *m_linewidth;
    QCheckBox *m_bwscale;
    QCheckBox *m_show_night;
    QCheckBox *m_show_twilight;
    DoubleSlider *m_night_alpha;
    QLineEdit *m_night_alpha_value;
    ColorWell *m_night_color;
    QCheckBox *m_show_accuracy;
    DoubleSlider *m_accuracy_shade;
    QLineEdit *m_accuracy_shade_value;
    QTableView *m_ports;
    QToolButton *m_port_add;
    QToolButton *m_port_remove;

    QList<port_data> m_port_array;
    QHash<int, port_data> m_port_map;
    bool m_rebuild_map = true;
    bool m_initialised = false;
    QString m_sort_key = QStringLiteral("port");
    bool m_sort_ascending = true;

protected:
    void hideEvent(QHideEvent *event) override;

private:
    // The pane's stored settings, keys and defaults.
    SettingsTable settings();
    struct Colours {
        QColor tcp, udp, other;
        QHash<int, QColor> ports; // a later row with the same port wins
    };
    void publishColours();
    std::shared_ptr<const Colours> colours() const;
    void reloadTable();
    void connectActions();
    void openPortColourDialog(int row);

    // Set while controls are filled from code (loading, restoring, a typed value), so that the
    // sliders' value changes do not save.
    bool m_loading = false;
    // The port of the selected row, kept across reloads of the table.
    int m_selected_port = -1;
    bool m_resetting = false;

    std::unique_ptr<Ui::MapSettingsView> ui;
    PortColourModel *m_model;
    mutable Mutex m_colours_mutex; // guards m_colours (the pointer; the value is immutable)
    std::shared_ptr<const Colours> m_colours;
};
