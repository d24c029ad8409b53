// The host detail panel of the local network map: a host's hardware address, vendor, device
// kind (chosen from a pop-up and sent to the map as a host record) and a text of its addresses
// and traffic; plus the host record, kept per hardware address across runs.
#pragma once

#include "Bus.h"

#include <QByteArray>
#include <QJsonObject>
#include <QHash>
#include <QMap>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

namespace Ui
{
class LocalNetworkHost;
}

// "localnetwork.host": a device kind the user chose; the payload is a localnetwork_host_rec.
extern const QString LOCALNETWORK_HOSTREC_KEY;

// The device kind chosen for one hardware address.
struct localnetwork_host_rec {
    std::optional<QString> mac = QString(); // MAC text; absent records are not kept
    int image_ref = 0;                      // the host's icon (LocalNetworkView::HOST_ICON_*)
    int os = 0;                             // LocalNetworkHost::OS_*

    // {"mac": text, "image_ref": n, "os": n}; "mac" left out when absent.
    QJsonObject encode() const;
    // None when "mac" is not a string; absent numbers read as 0.
    static std::optional<localnetwork_host_rec> decode(const QJsonObject &object);
    // All records by MAC text as one JSON object, and back (none when the data is not a JSON
    // object; entries that do not decode are left out).
    static QByteArray encodeAll(const QHash<QString, localnetwork_host_rec> &records);
    static std::optional<QHash<QString, localnetwork_host_rec>> decodeAll(const QByteArray &data);
};

class LocalNetworkHost final : public QWidget
{
    Q_OBJECT
public:
    static constexpr int OS_OTHER = 0;
    static constexpr int OS_PRINTER = 1;
    static constexpr int OS_WIRELESS = 2;
    static constexpr int OS_ANDROID = 4;
    static constexpr int OS_BSD = 5;
    static constexpr int OS_IOS = 6;
    static constexpr int OS_LINUX = 7;
    static constexpr int OS_MACOS = 8;
    static constexpr int OS_MULTICAST = 9;
    static constexpr int OS_TVOS = 10;
    static constexpr int OS_WATCHOS = 11;
    static constexpr int OS_WINDOWS = 12;
    static constexpr int OS_TIZEN = 13;
    static constexpr int OS_RIPEATLAS = 14;
    static constexpr int OS_HDHOMERUN = 15;

    static constexpr int OS_MENU_OTHER = 0;
    static constexpr int OS_MENU_PRINTER = 1;
    static constexpr int OS_MENU_WIRELESS = 2;
    static constexpr int OS_MENU_SEPARATOR = 3;
    static constexpr int OS_MENU_ANDROID = 4;
    static constexpr int OS_MENU_BSD = 5;
    static constexpr int OS_MENU_HDHOMERUN = 6;
    static constexpr int OS_MENU_IOS = 7;
    static constexpr int OS_MENU_LINUX = 8;
    static constexpr int OS_MENU_MACOS = 9;
    static constexpr int OS_MENU_MULTICAST = 10;
    static constexpr int OS_MENU_RIPEATLAS = 11;
    static constexpr int OS_MENU_TIZEN = 12;
    static constexpr int OS_MENU_TVOS = 13;
    static constexpr int OS_MENU_WATCHOS = 14;
    static constexpr int OS_MENU_WINDOWS = 15;

    explicit LocalNetworkHost(QWidget *parent = nullptr);
    ~LocalNetworkHost() override;

    // The user chose an item: a record for the shown MAC goes to the map (nothing for an item
    // outside the table).
    void selectOS(int index);
    // Shows the kind's item without sending anything; an unknown kind changes nothing.
    void osMenuSelect(int os);

    // Pop-up index to OS_* value.
    const QMap<int, int> menu_to_os;

    // Outlets.
    class QLabel *m_macaddress;
    class QLabel *m_vendor;
    class QComboBox *m_os_selector;
    class QLabel *m_image;
    class QPlainTextEdit *m_scroller;

private:
    std::unique_ptr<Ui::LocalNetworkHost> ui;
};
