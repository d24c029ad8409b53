// The map settings view: its controls, the stored settings, the port colour table and the
// colour snapshot the drawing code reads.
#include "MapSettingsView.h"
#include "ui_MapSettingsView.h"

#include "ColorWell.h"
#include "Colours.h"
#include "SettingsTable.h"
#include "DoubleSlider.h"
#include "Path.h"
#include "PortColourModel.h"
#include "ProtocolColours.h"
#include "Services.h"
#include "Shell.h"
#include "Strings.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QHideEvent>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTableView>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <netinet/in.h>
#include <vector>

const QString MAPSETTINGS_KEY = QStringLiteral("mapsettings.changed");

namespace
{

const QString kColorTcp = QStringLiteral("MAPSETTINGS_color_tcp");
const QString kColorUdp = QStringLiteral("MAPSETTINGS_color_udp");
const QString kColorOther = QStringLiteral("MAPSETTINGS_color_other");
const QString kShowRoutes = QStringLiteral("MAPSETTINGS_show_routes");
const QString kShowFlows = QStringLiteral("MAPSETTINGS_show_flows");
const QString kShowPlaces = QStringLiteral("MAPSETTINGS_show_places");
const QString kUseMercator = QStringLiteral("MAPSETTINGS_use_mercator");
const QString kLineWidth = QStringLiteral("MAPSETTINGS_line_width");
const QString kBwScale = QStringLiteral("MAPSETTINGS_bwscale");
const QString kShowAccuracy = QStringLiteral("MAPSETTINGS_show_accuracy");
const QString kAccuracyShade = QStringLiteral("MAPSETTINGS_accuracy_shade");
const QString kShowNight = QStringLiteral("MAPSETTINGS_show_night");
const QString kShowTwilight = QStringLiteral("MAPSETTINGS_show_twilight");
const QString kNightAlpha = QStringLiteral("MAPSETTINGS_night_alpha");
const QString kNightColor = QStringLiteral("MAPSETTINGS_night_color");
const QString kSortKey = QStringLiteral("MAPSETTINGS_sort_key");
const QString kSortAscending = QStringLiteral("MAPSETTINGS_sort_ascending");
const QString kColorMap = QStringLiteral("MAPSETTINGS_color_map");

constexpr int kMaxPort = 65535;
const int kDefaultPorts[] = {25, 53, 80, 123, 443};

// The stored port text: plain decimal digits within 0...65535, nothing else.
std::optional<int> storedPort(const QString &key)
{
    if (key.isEmpty() || key.size() > 5)
        return std::nullopt;
    for (const QChar c : key)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    const int port = key.toInt();
    return port <= kMaxPort ? std::optional<int>(port) : std::nullopt;
}

} // namespace

MapSettingsView::MapSettingsView(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::MapSettingsView>()),
      m_model(new PortColourModel(this))
{
    setObjectName(QStringLiteral("MapSettingsView"));
    ui->setupUi(this);
    m_color_tcp = ui->m_color_tcp;
    m_color_udp = ui->m_color_udp;
    m_color_other = ui->m_color_other;
    m_show_routes = ui->m_show_routes;
    m_show_flows = ui->m_show_flows;
    m_show_places = ui->m_show_places;
    m_use_mercator = ui->m_use_mercator;
    m_use_miller = ui->m_use_miller;
    m_linewidth = ui->m_linewidth;
    m_bwscale = ui->m_bwscale;
    m_show_night = ui->m_show_night;
    m_show_twilight = ui->m_show_twilight;
    m_night_alpha = ui->m_night_alpha;
    m_night_alpha_value = ui->m_night_alpha_value;
    m_night_color = ui->m_night_color;
    m_show_accuracy = ui->m_show_accuracy;
    m_accuracy_shade = ui->m_accuracy_shade;
    m_accuracy_shade_value = ui->m_accuracy_shade_value;
    m_ports = ui->m_ports;
    m_port_add = ui->m_port_add;
    m_port_remove = ui->m_port_remove;

    m_linewidth->setDoubleRange(0.0, 5.0);
    m_night_alpha->setDoubleRange(0.0, 1.0);
    m_accuracy_shade->setDoubleRange(0.0, 1.0);
    connectActions();
    initialise();
}

MapSettingsView::~MapSettingsView()
{
    RemoveListener(this);
}

QIcon MapSettingsView::preferencesIcon() const
{
    if (const auto svg = Path::resource(QStringLiteral("icons/map-icon"), QStringLiteral("svg")))
        return QIcon(*svg);
    return {};
}

void MapSettingsView::connectActions()
{
    const auto save = [this] { saveDefaults(); };
    const auto nightSettingsChanged = [this] {
        showSliderValues();
        saveDefaults();
        enableControls();
    };
    const auto showAccuracyChanged = [this] {
        showSliderValues();
        saveDefaults();
    };
    // updateColours, projectionChanged and bwScaleChanged all save.
    for (ColorWell *well : {m_color_tcp, m_color_udp, m_color_other})
        connect(well, &ColorWell::colorChosen, this, save);
    connect(m_night_color, &ColorWell::colorChosen, this, nightSettingsChanged);
    for (QAbstractButton *b : std::initializer_list<QAbstractButton *>{
             m_show_routes, m_show_flows, m_show_places, m_bwscale, m_use_mercator, m_use_miller})
        connect(b, &QAbstractButton::clicked, this, save);
    connect(m_show_night, &QAbstractButton::clicked, this, nightSettingsChanged);
    connect(m_show_twilight, &QAbstractButton::clicked, this, nightSettingsChanged);
    connect(m_show_accuracy, &QAbstractButton::clicked, this, showAccuracyChanged);
    connect(ui->m_restore_defaults, &QAbstractButton::clicked, this,
            [this] { initDefaultColors(); });

    // A slider saves when the user lets go of it or steps it; a value set from code (loading,
    // a typed value) only updates the text beside it.
    const auto slider = [this](DoubleSlider *s, const std::function<void()> &action) {
        connect(s, &QSlider::valueChanged, this, [this, s, action] {
            showSliderValues();
            if (!m_loading && !s->isSliderDown())
                action();
        });
        connect(s, &QSlider::sliderReleased, this, action);
    };
    slider(m_linewidth, save);
    slider(m_night_alpha, nightSettingsChanged);
    slider(m_accuracy_shade, showAccuracyChanged);
    for (QLineEdit *field : {m_night_alpha_value, m_accuracy_shade_value})
        connect(field, &QLineEdit::editingFinished, this,
                [this, field] { sliderValueChanged(field); });

    connect(m_port_add, &QToolButton::clicked, this, [this] { editPortTable(0); });
    connect(m_port_remove, &QToolButton::clicked, this, [this] { editPortTable(1); });
    connect(m_ports, &QTableView::doubleClicked, this, [this](const QModelIndex &index) {
        if (index.column() == PortColourModel::Color)
            openPortColourDialog(index.row());
    });
}

void MapSettingsView::initialise()
{
    if (m_initialised)
        return;
    m_initialised = true;
    m_ports->setModel(m_model);
    connect(m_ports->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_resetting)
            return;
        const QModelIndexList rows = m_ports->selectionModel()->selectedRows();
        const int row = rows.isEmpty() ? -1 : rows.first().row();
        m_selected_port = row >= 0 && row < m_port_array.size() ? m_port_array[row].port : -1;
    });
    m_ports->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_ports->setSelectionMode(QAbstractItemView::SingleSelection);
    m_ports->setEditTriggers(QAbstractItemView::DoubleClicked |
                             QAbstractItemView::EditKeyPressed);
    m_ports->verticalHeader()->hide();
    QHeaderView *header = m_ports->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setStretchLastSection(false);
    header->resizeSection(PortColourModel::Port, 64);
    header->resizeSection(PortColourModel::Service, 120);
    header->setSectionResizeMode(PortColourModel::Service, QHeaderView::Stretch);
    header->resizeSection(PortColourModel::Color, 64);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    connect(header, &QHeaderView::sortIndicatorChanged, this,
            [this](int section, Qt::SortOrder order) {
                if (section < 0 || section >= PortColourModel::kIdentifiers.size())
                    return;
                updateSortKey(PortColourModel::kIdentifiers[section],
                              order == Qt::AscendingOrder);
                sortTable();
            });
    loadDefaults();
    showSliderValues();
    enableControls();
}

SettingsTable MapSettingsView::settings()
{
    SettingsTable t;
    const auto colour = [&t](const QString &key, const QColor &def, ColorWell *well) {
        t.add(key, def, well, &ColorWell::color, &ColorWell::setColor);
    };
    const auto slider = [&t](const QString &key, double def, DoubleSlider *s) {
        t.add(key, def, s, &DoubleSlider::doubleValue, &DoubleSlider::setDoubleValue);
    };
    const auto portColours = [this] {
        QVariantMap map;
        for (const port_data &row : m_port_array)
            map.insert(QString::number(row.port), row.color.name(QColor::HexArgb));
        return map;
    };
    colour(kColorTcp, darkRed(), m_color_tcp);
    colour(kColorUdp, darkBlue(), m_color_udp);
    colour(kColorOther, darkGreen(), m_color_other);
    colour(kNightColor, darkBlue(), m_night_color);
    slider(kLineWidth, 0.0, m_linewidth);
    slider(kAccuracyShade, 0.25, m_accuracy_shade);
    slider(kNightAlpha, 0.25, m_night_alpha);
    t.addChecked(kShowRoutes, true, m_show_routes)
        .addChecked(kShowFlows, true, m_show_flows)
        .addChecked(kShowPlaces, false, m_show_places)
        .add(
            kUseMercator, true, [this] { return m_use_mercator->isChecked(); },
            [this](bool mercator) {
                m_use_mercator->setChecked(mercator);
                m_use_miller->setChecked(!mercator);
            })
        .addChecked(kBwScale, false, m_bwscale)
        .addChecked(kShowAccuracy, true, m_show_accuracy)
        .addChecked(kShowNight, true, m_show_night)
        .addChecked(kShowTwilight, true, m_show_twilight)
        .addField(kSortKey, QStringLiteral("port"), &m_sort_key)
        .addField(kSortAscending, true, &m_sort_ascending)
        // A stored map, even an empty one, replaces the default rows. Entries this view cannot
        // have written (a key that is not a port, a value that is not a colour) are skipped.
        .addIfStored<QVariantMap>(kColorMap, portColours, [this](const QVariantMap &stored) {
            m_port_array.clear();
            for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
                const std::optional<int> port = storedPort(it.key());
                const QColor color = QColor::fromString(it.value().toString().trimmed());
                if (port && color.isValid())
                    m_port_array.append({*port, color});
            }
            m_rebuild_map = true;
        });
    return t;
}

void MapSettingsView::loadDefaults()
{
    const bool wasLoading = std::exchange(m_loading, true);
    initDefaultColors();
    settings().load();
    updateSortKey(m_sort_key, m_sort_ascending);
    sortTable();
    reloadTable();
    showSliderValues();
    enableControls();
    publishColours();
    m_loading = wasLoading;
}

void MapSettingsView::saveDefaults()
{
    settings().save();
    publishColours();
    Broadcast(MAPSETTINGS_KEY, this, true);
}

void MapSettingsView::listenForMessage(const QString &key, const BusObject &object)
{
    if (key != MAPSETTINGS_KEY)
        return;
    const auto *sender = std::any_cast<MapSettingsView *>(&object);
    if (sender != nullptr && *sender == this)
        return;
    loadDefaults();
}

void MapSettingsView::enableControls()
{
    const bool night = m_show_night->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{m_show_twilight, m_night_alpha,
                                                       m_night_alpha_value, m_night_color})
        w->setEnabled(night);
}

void MapSettingsView::initDefaultColors()
{
    const bool wasLoading = std::exchange(m_loading, true);
    m_linewidth->setDoubleValue(0.0);
    m_color_tcp->setColor(darkRed());
    m_color_udp->setColor(darkBlue());
    m_color_other->setColor(darkGreen());
    m_port_array.clear();
    for (int port : kDefaultPorts)
        m_port_array.append({port, portColor(port)});
    reloadTable();
    m_rebuild_map = true;
    publishColours();
    m_loading = wasLoading;
}

void MapSettingsView::showSliderValues()
{
    m_night_alpha_value->setText(QString::asprintf("%0.3f", m_night_alpha->doubleValue()));
    m_accuracy_shade_value->setText(
        QString::asprintf("%0.3f", m_accuracy_shade->doubleValue()));
}

void MapSettingsView::sliderValueChanged(QObject *sender)
{
    auto *field = qobject_cast<QLineEdit *>(sender);
    if (field == nullptr)
        return;
    bool ok = false;
    const double value = field->text().trimmed().toDouble(&ok);
    // "nan" and "inf" read as numbers but lie in no slider's range.
    if (!ok || !std::isfinite(value)) {
        field->selectAll();
        return;
    }
    DoubleSlider *slider = nullptr;
    if (field == m_night_alpha_value)
        slider = m_night_alpha;
    else if (field == m_accuracy_shade_value)
        slider = m_accuracy_shade;
    else
        return;
    if (value < slider->doubleMinimum() || value > slider->doubleMaximum()) {
        field->selectAll();
        return;
    }
    {
        const bool wasLoading = std::exchange(m_loading, true);
        slider->setDoubleValue(value);
        m_loading = wasLoading;
    }
    showSliderValues();
    saveDefaults();
}

int MapSettingsView::index_from_port(int port) const
{
    for (qsizetype i = 0; i < m_port_array.size(); ++i)
        if (m_port_array[i].port == port)
            return static_cast<int>(i);
    return -1;
}

void MapSettingsView::addNewPort()
{
    int port = 0;
    for (const port_data &row : m_port_array)
        port = std::max(port, row.port);
    ++port;
    if (port > kMaxPort) {
        // Past the last port: the lowest free one, or none when every port has a row.
        std::vector<bool> taken(kMaxPort + 1, false);
        for (const port_data &row : m_port_array)
            if (row.port >= 0 && row.port <= kMaxPort)
                taken[static_cast<size_t>(row.port)] = true;
        const auto free = std::find(taken.begin(), taken.end(), false);
        if (free == taken.end())
            return;
        port = static_cast<int>(free - taken.begin());
    }
    m_port_array.append({port, portColor(port)});
    sortTable();
    scrollToPort(port);
    saveDefaults();
}

void MapSettingsView::deleteSelectedPort()
{
    const QModelIndexList selected = m_ports->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return;
    const int row = selected.first().row();
    if (row < 0 || row >= m_port_array.size())
        return;
    m_port_array.removeAt(row);
    m_rebuild_map = true;
    reloadTable();
    saveDefaults();
}

void MapSettingsView::editPortColor(int port)
{
    if (port < 0 || port > kMaxPort)
        return;
    if (index_from_port(port) >= 0) {
        scrollToPort(port);
        return;
    }
    m_port_array.append({port, portColor(port)});
    sortTable();
    scrollToPort(port);
    saveDefaults();
}

void MapSettingsView::scrollToPort(int port)
{
    reloadTable();
    const int row = index_from_port(port);
    if (row < 0)
        return;
    m_ports->selectRow(row);
    m_ports->scrollTo(m_model->index(row, 0));
}

std::optional<QColor> MapSettingsView::findPortColor(uint16_t port)
{
    if (m_rebuild_map) {
        m_port_map.clear();
        for (const port_data &row : m_port_array)
            m_port_map.insert(row.port, row);
        m_rebuild_map = false;
    }
    const auto it = m_port_map.constFind(port);
    if (it == m_port_map.cend())
        return std::nullopt;
    return it->color;
}

bool MapSettingsView::less_service(int port1, int port2, bool ascending) const
{
    const QString a = serviceName(port1);
    const QString b = serviceName(port2);
    return ascending ? a < b : b < a;
}

void MapSettingsView::sortTable()
{
    const bool up = m_sort_ascending;
    if (m_sort_key == QLatin1String("port")) {
        std::stable_sort(m_port_array.begin(), m_port_array.end(),
                         [up](const port_data &a, const port_data &b) {
                             return up ? a.port < b.port : b.port < a.port;
                         });
    } else if (m_sort_key == QLatin1String("service")) {
        // The services cache answers the repeated look-ups.
        std::stable_sort(m_port_array.begin(), m_port_array.end(),
                         [this, up](const port_data &a, const port_data &b) {
                             return less_service(a.port, b.port, up);
                         });
    } else if (m_sort_key == QLatin1String("color")) {
        std::stable_sort(m_port_array.begin(), m_port_array.end(),
                         [up](const port_data &a, const port_data &b) {
                             const uint32_t x = colorValue(a.color);
                             const uint32_t y = colorValue(b.color);
                             return up ? x < y : y < x;
                         });
    }
    m_rebuild_map = true;
    reloadTable();
    publishColours();
}

void MapSettingsView::updateSortKey(const QString &key, bool ascending)
{
    m_sort_key = key;
    m_sort_ascending = ascending;
    const int section = static_cast<int>(PortColourModel::kIdentifiers.indexOf(key));
    QHeaderView *header = m_ports->horizontalHeader();
    const QSignalBlocker quiet(header);
    header->setSortIndicator(section, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void MapSettingsView::editPortTable(int segment)
{
    if (segment == 0) {
        addNewPort();
        reloadTable();
    } else if (segment == 1) {
        deleteSelectedPort();
    }
}

bool MapSettingsView::endEditPort(int row, const QString &text)
{
    if (row < 0 || row >= m_port_array.size())
        return false;
    const QString t = trim(text);
    if (!isinteger(t))
        return false;
    bool ok = false;
    const qlonglong number = t.toLongLong(&ok); // false when it does not fit
    if (!ok || number < 0 || number > kMaxPort || index_from_port(static_cast<int>(number)) >= 0)
        return false;
    const int port = static_cast<int>(number);
    m_port_array[row].port = port;
    m_rebuild_map = true;
    sortTable();
    scrollToPort(port);
    saveDefaults();
    return true;
}

void MapSettingsView::colorChange(int row, const QColor &color)
{
    if (row < 0 || row >= m_port_array.size() || !color.isValid())
        return;
    m_port_array[row].color = color;
    m_rebuild_map = true;
    reloadTable();
    saveDefaults();
}

void MapSettingsView::openPortColourDialog(int row)
{
    if (row < 0 || row >= m_port_array.size())
        return;
    ColorWell well; // the table's swatch opens the same dialog as the other wells
    well.setColor(m_port_array[row].color);
    connect(&well, &ColorWell::colorChosen, this,
            [this, row](const QColor &c) { colorChange(row, c); });
    well.click();
}

QString MapSettingsView::serviceName(int port)
{
    const auto p = static_cast<uint16_t>(port);
    const QString tcp = Services::serviceByPort(p, QStringLiteral("tcp"), false);
    return tcp.isEmpty() ? Services::serviceByPort(p, QStringLiteral("udp"), false) : tcp;
}

QColor MapSettingsView::portColor(int port)
{
    return QColor::fromHsvF(static_cast<float>((port % 128) / 128.0), 1.0f, 1.0f, 1.0f);
}

namespace
{
QPointer<MapSettingsView> &madePane()
{
    static QPointer<MapSettingsView> made;
    return made;
}
} // namespace

MapSettingsView *MapSettingsView::pane()
{
    if (madePane().isNull()) {
        madePane() = new MapSettingsView;
        Shell::shared().dropAtExitUnlessTaken(madePane().data());
    }
    return madePane().data();
}

MapSettingsView *MapSettingsView::existingPane()
{
    return madePane().data();
}

QColor MapSettingsView::defaultProtocolColor(int prot)
{
    return ::defaultProtocolColor(prot);
}

void MapSettingsView::publishColours()
{
    auto c = std::make_shared<Colours>();
    c->tcp = m_color_tcp->color();
    c->udp = m_color_udp->color();
    c->other = m_color_other->color();
    for (const port_data &row : m_port_array)
        c->ports.insert(row.port, row.color);
    std::lock_guard<Mutex> hold(m_colours_mutex);
    m_colours = std::move(c);
}

std::shared_ptr<const MapSettingsView::Colours> MapSettingsView::colours() const
{
    std::lock_guard<Mutex> hold(m_colours_mutex);
    return m_colours;
}

QColor MapSettingsView::protocolColor(int prot) const
{
    const std::shared_ptr<const Colours> c = colours();
    if (!c)
        return defaultProtocolColor(prot);
    switch (prot) {
    case IPPROTO_TCP:
        return c->tcp;
    case IPPROTO_UDP:
        return c->udp;
    default:
        return c->other;
    }
}

QColor MapSettingsView::flowColor(const flow_t &flow) const
{
    const std::shared_ptr<const Colours> c = colours();
    if (c) {
        if (const auto it = c->ports.constFind(flow.hdr.src_port); it != c->ports.cend())
            return *it;
        if (const auto it = c->ports.constFind(flow.hdr.dst_port); it != c->ports.cend())
            return *it;
    }
    return protocolColor(flow.hdr.prot);
}

void MapSettingsView::reloadTable()
{
    // A reload keeps the selected port selected, wherever its row went.
    const int keep = m_selected_port;
    m_resetting = true;
    m_model->reload();
    m_resetting = false;
    const int row = keep >= 0 ? index_from_port(keep) : -1;
    m_selected_port = -1;
    if (row >= 0)
        m_ports->selectRow(row);
}

void MapSettingsView::hideEvent(QHideEvent *event)
{
    // The view is going away (another pane, the window closed): keep what it shows.
    if (!event->spontaneous())
        saveDefaults();
    QWidget::hideEvent(event);
}
