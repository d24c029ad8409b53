// The Netstat tool's panel: the routing table or the sockets, an address family, a protocol,
// names, all sockets and verbose output, each choice enabled only where it applies.
#pragma once

#include "ToolPanel.h"

#include <memory>

namespace Ui
{
class NetstatControls;
}

class ActionWindow;
class QCheckBox;
class QComboBox;

class NetstatControls final : public ToolPanel
{
    Q_OBJECT
public:
    // The pop-ups' items, in item order.
    enum class subcommands { route = 0, sockets = 1 };
    enum class address_family { ipv4 = 0, ipv6 = 1, unix_ = 2 };
    enum class protocol_family { tcp = 0, udp = 1 };

    NetstatControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~NetstatControls() override;

    void viewWillAppear() override;
    void loadDefaults() override;
    void saveDefaults() override;
    void enable();
    void showManPage();

    QCheckBox *m_allsockets;
    QCheckBox *m_selectprotocol;
    QCheckBox *m_shownames;
    QCheckBox *m_selectfamily;
    QCheckBox *m_verbose;
    QComboBox *m_protocol;
    QComboBox *m_address_family;
    QComboBox *m_subcommand;

private:
    std::unique_ptr<Ui::NetstatControls> ui;
};
