// The Lookup tool's panel: verbose output, one record type from the bundled list, a trace of the
// delegation, a chosen name server with its most-recently-used list; setupPrefsDNS turns it
// into a run's options.
#pragma once

#include "ToolPanel.h"

#include <memory>

namespace Ui
{
class DNSLookupControls;
}

class ActionWindow;
class QCheckBox;
class QComboBox;
class QLabel;

class DNSLookupControls final : public ToolPanel
{
    Q_OBJECT
public:
    static constexpr int MAX_DNS_SERVERS = 128;

    DNSLookupControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~DNSLookupControls() override;

    void viewWillAppear() override;
    void loadDefaults() override;
    void saveDefaults() override;
    QComboBox *serverList() const override { return m_servers; }
    bool serverListEnabled() const override;

    // Rebuilds the record types after the two fixed items from the bundled "dns-rr.txt".
    void loadRRMenu();
    void enableControls();
    // The server text to the top of the list (at most MAX_DNS_SERVERS), then saved.
    void updateServerCombo();
    void showManPage();

    // Reads the panel into the window's options record (GUI thread).
    static void setupPrefsDNS(ActionWindow &window);

    QCheckBox *m_verbose;
    QCheckBox *m_rr_specified;
    QLabel *m_rr_label;
    QComboBox *m_rr_menu;
    QCheckBox *m_trace;
    QCheckBox *m_use_server;
    QComboBox *m_servers;
    QLabel *m_servers_label;

private:
    std::unique_ptr<Ui::DNSLookupControls> ui;
};
