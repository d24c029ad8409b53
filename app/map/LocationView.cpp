// The "Network Locations" panel.
#include "LocationView.h"
#include "ui_LocationView.h"

#include "Colours.h"
#include "CountryFlag.h"

#include <QLabel>
#include <QMap>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>

LocationView::LocationView(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::LocationView>())
{
    ui->setupUi(this);
    m_latlong = ui->m_latlong;
    m_flag = ui->m_flag;
    m_click_detach = ui->m_click_detach;
    m_scroller = ui->m_scroller;
    m_show_map = ui->m_show_map;
    // A read-only list that never wraps and scrolls both ways.
    m_scroller->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_scroller->setReadOnly(true);
    m_scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroller->setFont(smallFixedPitchFont());
    connect(m_show_map, &QPushButton::clicked, this, &LocationView::showGoogleMaps);
}

LocationView::~LocationView() = default;

void LocationView::displayNetworksAtLocation(const QList<LocationRec> &locations,
                                             bool show_accuracy)
{
    struct network {
        netmask_t netmask;
        double accuracy;
    };
    // Grouped by place text; QMap keeps the texts ascending, read backwards below.
    QMap<QString, QList<network>> groups;
    QString country;
    LatLong where;
    for (const LocationRec &rec : locations) {
        groups[GeoLocation::shared().phys_addr(rec)].append(network{rec.netmask, rec.accuracy});
        country = GeoLocation::shared().findplace(rec).country_code;
        where = rec.latlong;
    }

    m_accuracy = 0;
    QString text;
    QStringList labels;
    for (auto g = groups.cend(); g != groups.cbegin();) {
        --g; // places in descending order
        QList<network> nets = g.value();
        std::sort(nets.begin(), nets.end(), [](const network &a, const network &b) {
            return ip_less(a.netmask.addr, b.netmask.addr) != 0;
        });
        text += tr("Location") + QStringLiteral(": ") + g.key();
        for (const network &n : nets) {
            text += QStringLiteral("\n ") + tr("Network") + QStringLiteral(": ");
            char buffer[1026];
            if (address_to_string(buffer, sizeof buffer, n.netmask.addr) != nullptr) {
                const QString label = QString::fromUtf8(buffer) + QLatin1Char('/') +
                                      QString::number(n.netmask.prefixlen);
                text += label;
                labels.append(label);
            }
            if (show_accuracy)
                text += QString::asprintf(" +/- %.0f kms", n.accuracy);
            m_accuracy = std::max(m_accuracy, n.accuracy);
        }
        text += QStringLiteral("\n\n");
    }
    m_scroller->setPlainText(text);
    m_latlong->setText(QString::asprintf("%.4f,%.4f", where.m_lat, where.m_lng));
    const std::optional<QImage> flag = CountryFlag::shared().flag(country);
    if (flag)
        m_flag->setPixmap(QPixmap::fromImage(*flag));
    else
        m_flag->clear();
    m_location = where;
    m_labels = labels;
}

void LocationView::showGoogleMaps()
{
    if (m_latlong == nullptr)
        return;
    m_location.show_on_map(false, m_labels, m_accuracy);
}

QString LocationView::text() const
{
    return m_scroller->toPlainText();
}
