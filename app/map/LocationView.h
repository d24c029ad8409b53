// The "Network Locations" panel of the world map: the networks located under a click, grouped by
// place (places in descending order, networks in address order, IPv4 before IPv6), with their
// accuracy when asked, the point's coordinates and its country flag, and a button that opens the
// point in the maps the user chose. All of it is plain text.
#pragma once

#include "GeoLocation.h"
#include "LatLong.h"

#include <QStringList>
#include <QWidget>

#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;
namespace Ui
{
class LocationView;
}

class LocationView : public QWidget
{
    Q_OBJECT
public:
    explicit LocationView(QWidget *parent = nullptr);
    ~LocationView() override;

    // Replaces everything shown and remembered. The coordinates and flag are those of the
    // record visited last.
    void displayNetworksAtLocation(const QList<LocationRec> &locations, bool show_accuracy);
    // Opens the last point in the maps the trace and ping settings enable.
    void showGoogleMaps();

    // The list as displayNetworksAtLocation writes it.
    QString text() const;

    QLabel *m_latlong = nullptr;
    QLabel *m_flag = nullptr;
    QLabel *m_click_detach = nullptr;
    QPlainTextEdit *m_scroller = nullptr;
    QPushButton *m_show_map = nullptr;

    LatLong m_location;
    double m_accuracy = 0;
    QStringList m_labels;

private:
    std::unique_ptr<Ui::LocationView> ui;
};
