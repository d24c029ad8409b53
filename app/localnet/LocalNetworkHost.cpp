// The host detail panel and the host record (see LocalNetworkHost.h).
#include "LocalNetworkHost.h"

#include "Colours.h"
#include "ui_LocalNetworkHost.h"

#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>

const QString LOCALNETWORK_HOSTREC_KEY = QStringLiteral("localnetwork.host");

QJsonObject localnetwork_host_rec::encode() const
{
    QJsonObject o;
    if (mac) {
        o.insert(QStringLiteral("mac"), *mac);
    }
    o.insert(QStringLiteral("image_ref"), image_ref);
    o.insert(QStringLiteral("os"), os);
    return o;
}

std::optional<localnetwork_host_rec> localnetwork_host_rec::decode(const QJsonObject &object)
{
    const QJsonValue mac = object.value(QStringLiteral("mac"));
    if (!mac.isString()) {
        return std::nullopt;
    }
    localnetwork_host_rec r;
    r.mac = mac.toString();
    // Numbers out of the int range (a hand-edited file) read as 0 like absent ones.
    auto integer = [&](const QString &key) {
        const double v = object.value(key).toDouble(0);
        return v >= -2147483648.0 && v <= 2147483647.0 ? static_cast<int>(v) : 0;
    };
    r.image_ref = integer(QStringLiteral("image_ref"));
    r.os = integer(QStringLiteral("os"));
    return r;
}

QByteArray localnetwork_host_rec::encodeAll(const QHash<QString, localnetwork_host_rec> &records)
{
    QJsonObject all;
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        all.insert(it.key(), it.value().encode());
    }
    return QJsonDocument(all).toJson(QJsonDocument::Compact);
}

std::optional<QHash<QString, localnetwork_host_rec>>
localnetwork_host_rec::decodeAll(const QByteArray &data)
{
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    if (!doc.isObject()) {
        return std::nullopt;
    }
    QHash<QString, localnetwork_host_rec> out;
    const QJsonObject all = doc.object();
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        if (const auto r = decode(it.value().toObject())) {
            out.insert(it.key(), *r);
        }
    }
    return out;
}

LocalNetworkHost::LocalNetworkHost(QWidget *parent)
    : QWidget(parent),
      menu_to_os{{OS_MENU_OTHER, OS_OTHER},         {OS_MENU_PRINTER, OS_PRINTER},
                 {OS_MENU_WIRELESS, OS_WIRELESS},   {OS_MENU_ANDROID, OS_ANDROID},
                 {OS_MENU_BSD, OS_BSD},             {OS_MENU_HDHOMERUN, OS_HDHOMERUN},
                 {OS_MENU_IOS, OS_IOS},             {OS_MENU_LINUX, OS_LINUX},
                 {OS_MENU_MACOS, OS_MACOS},         {OS_MENU_MULTICAST, OS_MULTICAST},
                 {OS_MENU_RIPEATLAS, OS_RIPEATLAS}, {OS_MENU_TIZEN, OS_TIZEN},
                 {OS_MENU_TVOS, OS_TVOS},           {OS_MENU_WATCHOS, OS_WATCHOS},
                 {OS_MENU_WINDOWS, OS_WINDOWS}},
      ui(std::make_unique<Ui::LocalNetworkHost>())
{
    ui->setupUi(this);
    m_macaddress = ui->m_macaddress;
    m_vendor = ui->m_vendor;
    m_os_selector = ui->m_os_selector;
    m_image = ui->m_image;
    m_scroller = ui->m_scroller;
    // The pop-up's fourth place is a separator, which no kind uses.
    m_os_selector->insertSeparator(OS_MENU_SEPARATOR);
    m_scroller->setFont(smallFixedPitchFont());
    m_scroller->setReadOnly(true);
    m_scroller->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Only the user's choice sends a record; osMenuSelect changes the index silently.
    connect(m_os_selector, &QComboBox::activated, this, &LocalNetworkHost::selectOS);
}

LocalNetworkHost::~LocalNetworkHost() = default;

void LocalNetworkHost::selectOS(int index)
{
    const auto it = menu_to_os.constFind(index);
    if (it == menu_to_os.cend()) {
        return;
    }
    localnetwork_host_rec r;
    r.mac = m_macaddress->text();
    r.os = it.value();
    Broadcast(LOCALNETWORK_HOSTREC_KEY, r, true);
}

void LocalNetworkHost::osMenuSelect(int os)
{
    for (auto it = menu_to_os.cbegin(); it != menu_to_os.cend(); ++it) {
        if (it.value() == os) {
            m_os_selector->setCurrentIndex(it.key());
            return;
        }
    }
}
