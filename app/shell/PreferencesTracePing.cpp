// The Trace and Ping settings pane.
#include "PreferencesTracePing.h"
#include "ui_PreferencesTracePing.h"

#include "ApplicationIcon.h"
#include "CurrentLocation.h"
#include "Defaults.h"
#include "GeoLocation.h"
#include "LatLong.h"
#include "MaxmindDB.h"
#include "NumberStepper.h"
#include "TileSources.h"

#include <QApplication>
#include <QGridLayout>
#include <QIntValidator>
#include <QPointer>
#include <QStyle>

#include <sys/socket.h>

const QString DEFAULT_GEOSERVER = QStringLiteral("https://geo.pathlark.org/geoip3.php");

namespace
{
const QString kPreferencesKey = QStringLiteral("Preferences");
// The settings keys of the tile templates and attributions, by tile layer.
const char *const kTileKeys[3] = {"PREFS_TileMap", "PREFS_TileSatellite", "PREFS_TileLabels"};
const QStringList kGroups = {QStringLiteral("trace"), QStringLiteral("tracenumbers"),
                             QStringLiteral("ping"), QStringLiteral("pingnumbers")};
} // namespace

PreferencesTracePing::PreferencesTracePing(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::PreferencesTracePing>())
{
    ui->setupUi(this);
    m_use_mmdb = ui->m_use_mmdb;
    m_mmdb_update_interval = ui->m_mmdb_update_interval;
    m_refresh_mmdb = ui->m_refresh_mmdb;
    m_geo_server = ui->m_geo_server;
    m_map_detail_pathlark = ui->m_map_detail_pathlark;
    m_map_detail_apple = ui->m_map_detail_apple;
    m_map_detail_google = ui->m_map_detail_google;
    m_use_location_services = ui->m_use_location_services;
    m_trace_zerofill = ui->m_trace_zerofill;
    m_trace_use_maxname = ui->m_trace_use_maxname;
    m_trace_maxname = ui->m_trace_maxname;
    m_trace_maxname_label = ui->m_trace_maxname_label;
    m_ping_maxpings_label = ui->m_ping_maxpings_label;
    m_ping_continuous = ui->m_ping_continuous;
    m_ping_zerofill = ui->m_ping_zerofill;
    m_trace_maxname->setValidator(new QIntValidator(0, 9999, m_trace_maxname));
    m_mmdb_update_interval->setCurrentIndex(1);
    m_geo_server->setText(DEFAULT_GEOSERVER);

    // The database download settings, below the location rows.
    m_mmdb_url = new QLineEdit(this);
    m_mmdb_url->setObjectName(QStringLiteral("m_mmdb_url"));
    m_mmdb_url->setText(MaxmindDB::DEFAULT_URL);
    m_mmdb_account = new QLineEdit(this);
    m_mmdb_account->setObjectName(QStringLiteral("m_mmdb_account"));
    m_mmdb_account->setPlaceholderText(tr("Account ID"));
    m_mmdb_key = new QLineEdit(this);
    m_mmdb_key->setObjectName(QStringLiteral("m_mmdb_key"));
    m_mmdb_key->setPlaceholderText(tr("Licence key"));
    m_mmdb_key->setEchoMode(QLineEdit::Password);
    if (auto *grid = qobject_cast<QGridLayout *>(ui->m_group_location->layout())) {
        const int row = grid->rowCount();
        grid->addWidget(new QLabel(tr("Database download:"), this), row, 0,
                        Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(m_mmdb_url, row, 1, 1, 4);
        grid->addWidget(m_mmdb_account, row + 1, 1, 1, 2);
        grid->addWidget(m_mmdb_key, row + 1, 3, 1, 2);
    }
    for (QLineEdit *field : {m_mmdb_url, m_mmdb_account, m_mmdb_key})
        connect(field, &QLineEdit::textChanged, this, [this] { publishMMDBSource(); });
    publishMMDBSource();

    // The in-app map's tile servers, below the map boxes.
    if (auto *grid = qobject_cast<QGridLayout *>(ui->m_group_location->layout())) {
        const QString titles[3] = {tr("Map tiles:"), tr("Satellite tiles:"), tr("Label tiles:")};
        const TileSources defaults = TileSources::defaults();
        int row = grid->rowCount();
        for (int i = 0; i < 3; ++i, ++row) {
            m_tile_url[i] = new QLineEdit(this);
            m_tile_url[i]->setObjectName(QStringLiteral("m_tile_url_%1").arg(i));
            m_tile_url[i]->setPlaceholderText(tr("https://server/{z}/{x}/{y}.png"));
            m_tile_url[i]->setText(defaults.layers[i].address);
            m_tile_attribution[i] = new QLineEdit(this);
            m_tile_attribution[i]->setObjectName(QStringLiteral("m_tile_attribution_%1").arg(i));
            m_tile_attribution[i]->setPlaceholderText(tr("Attribution"));
            m_tile_attribution[i]->setText(defaults.layers[i].attribution);
            grid->addWidget(new QLabel(titles[i], this), row, 0, Qt::AlignRight | Qt::AlignVCenter);
            grid->addWidget(m_tile_url[i], row, 1, 1, 3);
            grid->addWidget(m_tile_attribution[i], row, 4);
            connect(m_tile_url[i], &QLineEdit::textChanged, this, [this] { checkTileSources(); });
            for (QLineEdit *field : {m_tile_url[i], m_tile_attribution[i]})
                connect(field, &QLineEdit::editingFinished, this,
                        [this] { publishTileSources(); });
        }
        m_tile_problem = new QLabel(this);
        m_tile_problem->setObjectName(QStringLiteral("m_tile_problem"));
        m_tile_problem->setTextFormat(Qt::PlainText);
        m_tile_problem->setWordWrap(true);
        m_tile_problem->hide();
        grid->addWidget(m_tile_problem, row, 1, 1, 4);
    }

    // The database and position controls act at once; the map boxes are read when a location
    // is shown.
    connect(m_use_mmdb, &QCheckBox::clicked, this, [this] { useBuiltinMMDB(); });
    connect(m_refresh_mmdb, &QPushButton::clicked, this, [this] { refreshMMDB(); });
    connect(m_use_location_services, &QCheckBox::clicked, this, [this] { useLocationServices(); });
    const QPointer<PreferencesTracePing> pane(this);
    LatLong::setMapChoiceSource([pane] {
        if (pane.isNull())
            return MapChoices{};
        return MapChoices{pane->m_map_detail_pathlark->isChecked(),
                          pane->m_map_detail_apple->isChecked(),
                          pane->m_map_detail_google->isChecked()};
    });

    connect(m_ping_continuous, &QCheckBox::clicked, this, [this] { enableControls(); });
    connect(m_trace_use_maxname, &QCheckBox::clicked, this, [this] { enableControls(); });
    connect(ui->m_restore_trace, &QPushButton::clicked, this, [this] { restoreTraceDefaults(); });
    connect(ui->m_restore_ping, &QPushButton::clicked, this, [this] { restorePingDefaults(); });
    connect(m_geo_server, &QLineEdit::textChanged, this, [this] { publish(); });
    connect(m_trace_maxname, &QLineEdit::textChanged, this, [this] { publish(); });
    for (QCheckBox *box :
         {m_trace_zerofill, m_trace_use_maxname, m_ping_continuous, m_ping_zerofill})
        connect(box, &QCheckBox::toggled, this, [this] { publish(); });
    publish();
}

PreferencesTracePing::~PreferencesTracePing() = default;

QIcon PreferencesTracePing::preferencesIcon() const
{
    const QIcon icon = applicationIcon();
    return icon.isNull() ? QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon) : icon;
}

NumberStepper *PreferencesTracePing::makeStepper(QWidget *placeholder, const char *name, int min,
                                                 int max, int step, int def)
{
    auto *s =
        new NumberStepper(placeholder, min, max, step, def, NumberStepper::ControlSize::Small);
    s->setObjectName(QString::fromLatin1(name));
    connect(s, &NumberStepper::valueChanged, this, [this] { publish(); });
    return s;
}

int PreferencesTracePing::controlValue(const QWidget *control)
{
    if (const auto *b = qobject_cast<const QAbstractButton *>(control))
        return b->isChecked() ? 1 : 0;
    if (const auto *f = qobject_cast<const QLineEdit *>(control))
        return f->text().trimmed().toInt();
    return 0;
}

void PreferencesTracePing::setControlValue(QWidget *control, int value)
{
    if (auto *b = qobject_cast<QAbstractButton *>(control))
        b->setChecked(value != 0);
    else if (auto *f = qobject_cast<QLineEdit *>(control))
        f->setText(QString::number(value));
}

void PreferencesTracePing::load()
{
    Defaults &d = Defaults::shared();
    m_use_mmdb->setChecked(d.loadBool(QStringLiteral("PREFS_UseMMDB"), true));
    const qint64 interval = d.loadInteger(QStringLiteral("PREFS_MMDB_Update"), 1);
    m_mmdb_update_interval->setCurrentIndex(
        interval >= 0 && interval <= 2 ? static_cast<int>(interval) : 1);
    m_geo_server->setText(d.loadString(QStringLiteral("PREFS_Geo_Server"), DEFAULT_GEOSERVER));
    m_mmdb_url->setText(d.loadString(QStringLiteral("PREFS_MMDB_URL"), MaxmindDB::DEFAULT_URL));
    m_mmdb_account->setText(d.loadString(QStringLiteral("PREFS_MMDB_Account"), QString()));
    m_mmdb_key->setText(d.loadString(QStringLiteral("PREFS_MMDB_LicenseKey"), QString()));
    const TileSources tile_defaults = TileSources::defaults();
    for (int i = 0; i < 3 && m_tile_url[i] != nullptr; ++i) {
        const QString key = QString::fromLatin1(kTileKeys[i]);
        m_tile_url[i]->setText(d.loadString(key + QStringLiteral("URL"),
                                            tile_defaults.layers[i].address));
        m_tile_attribution[i]->setText(d.loadString(key + QStringLiteral("Attribution"),
                                                    tile_defaults.layers[i].attribution));
    }
    publishTileSources();
    if (m_ipv4_mask == nullptr)
        m_ipv4_mask = makeStepper(ui->m_ph_ipv4_mask, "m_ipv4_mask", 0, 32, 1, 24);
    m_ipv4_mask->setIntegerValue(static_cast<int>(
        std::clamp<qint64>(d.loadInteger(QStringLiteral("PREFS_Geo_IPV4_Mask"), 24), 0, 32)));
    m_map_detail_pathlark->setChecked(d.loadBool(QStringLiteral("PREFS_UsePathlarkMaps"), true));
    m_map_detail_apple->setChecked(d.loadBool(QStringLiteral("PREFS_UseAppleMaps"), false));
    m_map_detail_google->setChecked(d.loadBool(QStringLiteral("PREFS_UseGoogleMaps"), false));
    m_use_location_services->setChecked(
        d.loadBool(QStringLiteral("PREFS_UseLocationServices"), false));
    if (m_ipv6_mask == nullptr)
        m_ipv6_mask = makeStepper(ui->m_ph_ipv6_mask, "m_ipv6_mask", 0, 128, 1, 64);
    m_ipv6_mask->setIntegerValue(static_cast<int>(
        std::clamp<qint64>(d.loadInteger(QStringLiteral("PREFS_Geo_IPV6_Mask"), 64), 0, 128)));

    if (m_trace_maxhops == nullptr) {
        m_trace_maxhops = makeStepper(ui->m_ph_trace_maxhops, "m_trace_maxhops", 1, 255, 1, 30);
        m_trace_probes = makeStepper(ui->m_ph_trace_probes, "m_trace_probes", 1, 16, 1, 3);
        m_trace_timeout =
            makeStepper(ui->m_ph_trace_timeout, "m_trace_timeout", 0, 1000000, 100, 1000);
        m_trace_payload = makeStepper(ui->m_ph_trace_payload, "m_trace_payload", 0, 65535, 10, 64);
        m_ping_max_ttl = makeStepper(ui->m_ph_ping_max_ttl, "m_ping_max_ttl", 1, 255, 1, 64);
        m_ping_timeout = makeStepper(ui->m_ph_ping_timeout, "m_ping_timeout", 1, 1000000, 1, 2000);
        m_ping_delay = makeStepper(ui->m_ph_ping_delay, "m_ping_delay", 0, 1000000, 100, 1000);
        m_ping_packet_size =
            makeStepper(ui->m_ph_ping_packet_size, "m_ping_packet_size", 0, 65535, 1, 64);
        m_ping_maxpings = makeStepper(ui->m_ph_ping_maxpings, "m_ping_maxpings", 1, 1000000, 1, 5);
    }
    trace_numbers = {{QStringLiteral("maxhops"), m_trace_maxhops},
                     {QStringLiteral("timeout"), m_trace_timeout},
                     {QStringLiteral("probes"), m_trace_probes},
                     {QStringLiteral("payload"), m_trace_payload}};
    trace_controls = {{QStringLiteral("use_maxname"), m_trace_use_maxname},
                      {QStringLiteral("maxname"), m_trace_maxname},
                      {QStringLiteral("zerofill"), m_trace_zerofill}};
    ping_numbers = {{QStringLiteral("max_ttl"), m_ping_max_ttl},
                    {QStringLiteral("timeout"), m_ping_timeout},
                    {QStringLiteral("delay"), m_ping_delay},
                    {QStringLiteral("packet_size"), m_ping_packet_size},
                    {QStringLiteral("maxpings"), m_ping_maxpings}};
    ping_controls = {{QStringLiteral("continuous"), m_ping_continuous},
                     {QStringLiteral("zerofill"), m_ping_zerofill}};

    // The factory values: the steppers' defaults and the controls' states from the form.
    // They are taken once, before any stored value has been applied.
    if (default_trace_numbers.isEmpty()) {
        for (auto it = trace_controls.cbegin(); it != trace_controls.cend(); ++it)
            default_trace_values.insert(it.key(), controlValue(it.value()));
        for (auto it = trace_numbers.cbegin(); it != trace_numbers.cend(); ++it)
            default_trace_numbers.insert(it.key(), it.value()->defaultValue());
        for (auto it = ping_controls.cbegin(); it != ping_controls.cend(); ++it)
            default_ping_values.insert(it.key(), controlValue(it.value()));
        for (auto it = ping_numbers.cbegin(); it != ping_numbers.cend(); ++it)
            default_ping_numbers.insert(it.key(), it.value()->defaultValue());
    }
    loadDictionaries();
    enableControls();
    publish();
}

void PreferencesTracePing::loadDictionaries()
{
    const QVariantMap stored = Defaults::shared().loadDictionary(kPreferencesKey, {});
    auto apply = [&stored](const QString &group, auto &controls, auto setter) {
        const QVariant g = stored.value(group);
        if (g.typeId() != QMetaType::QVariantMap)
            return;
        const QVariantMap values = g.toMap();
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            bool ok = false;
            const int v = it.value().toInt(&ok);
            if (ok && controls.contains(it.key()))
                setter(controls.value(it.key()), v);
        }
    };
    auto stepper = [](NumberStepper *s, int v) { s->setIntegerValue(v); };
    auto control = [](QWidget *c, int v) { setControlValue(c, v); };
    apply(QStringLiteral("trace"), trace_controls, control);
    apply(QStringLiteral("tracenumbers"), trace_numbers, stepper);
    apply(QStringLiteral("ping"), ping_controls, control);
    apply(QStringLiteral("pingnumbers"), ping_numbers, stepper);
}

void PreferencesTracePing::save()
{
    Defaults &d = Defaults::shared();
    d.saveBool(QStringLiteral("PREFS_UseMMDB"), m_use_mmdb->isChecked());
    d.saveInteger(QStringLiteral("PREFS_MMDB_Update"), m_mmdb_update_interval->currentIndex());
    d.saveString(QStringLiteral("PREFS_Geo_Server"), m_geo_server->text());
    d.saveString(QStringLiteral("PREFS_MMDB_URL"), m_mmdb_url->text());
    d.saveString(QStringLiteral("PREFS_MMDB_Account"), m_mmdb_account->text());
    d.saveString(QStringLiteral("PREFS_MMDB_LicenseKey"), m_mmdb_key->text());
    for (int i = 0; i < 3 && m_tile_url[i] != nullptr; ++i) {
        const QString key = QString::fromLatin1(kTileKeys[i]);
        d.saveString(key + QStringLiteral("URL"), m_tile_url[i]->text().trimmed());
        d.saveString(key + QStringLiteral("Attribution"), m_tile_attribution[i]->text());
    }
    if (m_ipv4_mask != nullptr)
        d.saveInteger(QStringLiteral("PREFS_Geo_IPV4_Mask"), m_ipv4_mask->integerValue());
    if (m_ipv6_mask != nullptr)
        d.saveInteger(QStringLiteral("PREFS_Geo_IPV6_Mask"), m_ipv6_mask->integerValue());
    d.saveBool(QStringLiteral("PREFS_UsePathlarkMaps"), m_map_detail_pathlark->isChecked());
    d.saveBool(QStringLiteral("PREFS_UseAppleMaps"), m_map_detail_apple->isChecked());
    d.saveBool(QStringLiteral("PREFS_UseGoogleMaps"), m_map_detail_google->isChecked());
    d.saveBool(QStringLiteral("PREFS_UseLocationServices"), m_use_location_services->isChecked());
    QVariantMap all;
    for (const QString &group : kGroups) {
        QVariantMap values;
        const SettingsGroup g = groupFromControls(group);
        for (auto it = g.cbegin(); it != g.cend(); ++it)
            values.insert(it.key(), it.value());
        all.insert(group, values);
    }
    d.saveDictionary(kPreferencesKey, all);
}

void PreferencesTracePing::useBuiltinMMDB()
{
    enableControls();
    GeoLocation::shared().SetupMMDB(m_use_mmdb->isChecked(), false,
                                    m_mmdb_update_interval->currentIndex());
}

void PreferencesTracePing::refreshMMDB()
{
    enableControls();
    GeoLocation::shared().SetupMMDB(m_use_mmdb->isChecked(), true, 0);
}

void PreferencesTracePing::useLocationServices()
{
    if (m_use_location_services->isChecked())
        CurrentLocation::shared().start();
    else
        CurrentLocation::shared().stop();
}

void PreferencesTracePing::publishMMDBSource()
{
    MaxmindDB::setSource(MmdbSource{m_mmdb_url->text().trimmed(), m_mmdb_account->text().trimmed(),
                                    m_mmdb_key->text().trimmed()});
}

void PreferencesTracePing::checkTileSources()
{
    if (m_tile_problem == nullptr)
        return;
    const QString names[3] = {tr("Map tiles"), tr("Satellite tiles"), tr("Label tiles")};
    QStringList problems;
    for (int i = 0; i < 3; ++i)
        if (const std::optional<QString> why = TileSources::refusal(m_tile_url[i]->text()))
            problems << tr("%1 are not fetched: %2").arg(names[i], *why);
    m_tile_problem->setText(problems.join(QLatin1Char('\n')));
    m_tile_problem->setVisible(!problems.isEmpty());
}

void PreferencesTracePing::publishTileSources()
{
    if (m_tile_url[0] == nullptr)
        return;
    checkTileSources();
    TileSources sources;
    for (int i = 0; i < 3; ++i)
        sources.layers[i] = TileSource{m_tile_url[i]->text().trimmed(),
                                       m_tile_attribution[i]->text().trimmed()};
    TileSources::setCurrent(sources);
}

void PreferencesTracePing::enableControls()
{
    const bool mmdb = m_use_mmdb->isChecked();
    m_refresh_mmdb->setEnabled(mmdb);
    m_mmdb_update_interval->setEnabled(mmdb);
    m_geo_server->setEnabled(!mmdb);
    for (QLineEdit *field : {m_mmdb_url, m_mmdb_account, m_mmdb_key})
        field->setEnabled(mmdb);
    const bool maxname = m_trace_use_maxname->isChecked();
    m_trace_maxname->setEnabled(maxname);
    m_trace_maxname_label->setEnabled(maxname);
    const bool counted = !m_ping_continuous->isChecked();
    if (m_ping_maxpings != nullptr)
        m_ping_maxpings->setEnabled(counted);
    m_ping_maxpings_label->setEnabled(counted);
}

void PreferencesTracePing::restoreTraceDefaults()
{
    for (auto it = default_trace_values.cbegin(); it != default_trace_values.cend(); ++it)
        if (trace_controls.contains(it.key()))
            setControlValue(trace_controls.value(it.key()), it.value());
    for (auto it = default_trace_numbers.cbegin(); it != default_trace_numbers.cend(); ++it)
        if (trace_numbers.contains(it.key()))
            trace_numbers.value(it.key())->setIntegerValue(it.value());
    enableControls();
}

void PreferencesTracePing::restorePingDefaults()
{
    for (auto it = default_ping_values.cbegin(); it != default_ping_values.cend(); ++it)
        if (ping_controls.contains(it.key()))
            setControlValue(ping_controls.value(it.key()), it.value());
    for (auto it = default_ping_numbers.cbegin(); it != default_ping_numbers.cend(); ++it)
        if (ping_numbers.contains(it.key()))
            ping_numbers.value(it.key())->setIntegerValue(it.value());
    enableControls();
}

SettingsGroup PreferencesTracePing::groupFromControls(const QString &name) const
{
    SettingsGroup g;
    auto fromControls = [&g](const QMap<QString, QWidget *> &controls) {
        for (auto it = controls.cbegin(); it != controls.cend(); ++it)
            g.insert(it.key(), controlValue(it.value()));
    };
    auto fromSteppers = [&g](const QMap<QString, NumberStepper *> &steppers) {
        for (auto it = steppers.cbegin(); it != steppers.cend(); ++it)
            g.insert(it.key(), it.value()->integerValue());
    };
    if (name == QLatin1String("trace"))
        fromControls(trace_controls);
    else if (name == QLatin1String("tracenumbers"))
        fromSteppers(trace_numbers);
    else if (name == QLatin1String("ping"))
        fromControls(ping_controls);
    else if (name == QLatin1String("pingnumbers"))
        fromSteppers(ping_numbers);
    return g;
}

void PreferencesTracePing::publish()
{
    // Controls are only read here, on the GUI thread; readers elsewhere take the snapshot.
    const SettingsGroup trace = groupFromControls(QStringLiteral("trace"));
    const SettingsGroup tracenumbers = groupFromControls(QStringLiteral("tracenumbers"));
    const SettingsGroup ping = groupFromControls(QStringLiteral("ping"));
    const SettingsGroup pingnumbers = groupFromControls(QStringLiteral("pingnumbers"));
    const int v4 = m_ipv4_mask != nullptr ? m_ipv4_mask->integerValue() : 24;
    const int v6 = m_ipv6_mask != nullptr ? m_ipv6_mask->integerValue() : 64;
    const QString server = m_geo_server->text();
    SettingsSnapshot::update([&](SettingsSnapshot &s) {
        s.trace = trace;
        s.tracenumbers = tracenumbers;
        s.ping = ping;
        s.pingnumbers = pingnumbers;
        s.ipv4Mask = v4;
        s.ipv6Mask = v6;
        s.geoServer = server;
    });
}

int PreferencesTracePing::maskLength(int family) const
{
    const auto s = SettingsSnapshot::current();
    return family == AF_INET ? s->ipv4Mask : s->ipv6Mask;
}

SettingsGroup PreferencesTracePing::getSettings(const QString &name) const
{
    const auto s = SettingsSnapshot::current();
    if (name == QLatin1String("trace"))
        return s->trace;
    if (name == QLatin1String("tracenumbers"))
        return s->tracenumbers;
    if (name == QLatin1String("ping"))
        return s->ping;
    if (name == QLatin1String("pingnumbers"))
        return s->pingnumbers;
    return {};
}
