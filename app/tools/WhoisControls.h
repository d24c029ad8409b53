// The Whois tool's panel: further client arguments, a chosen server with its most-recently-used
// list and options for that server; setupPrefsWhois turns it into a run's options.
#pragma once

#include "ToolPanel.h"

#include <memory>

namespace Ui
{
class WhoisControls;
}

class ActionWindow;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class WhoisControls final : public ToolPanel
{
    Q_OBJECT
public:
    static constexpr int MAX_WHOIS_SERVERS = 128;

    WhoisControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~WhoisControls() override;

    void viewWillAppear() override;
    void loadDefaults() override;
    void saveDefaults() override;
    QComboBox *serverList() const override { return m_whois_servers; }
    bool serverListEnabled() const override;

    void enableControls();
    void specifyServer();
    // The server text to the top of the list (at most MAX_WHOIS_SERVERS), then saved.
    void updateServerCombo();
    void showManPage();

    // Reads the panel into the window's options record (GUI thread).
    static void setupPrefsWhois(ActionWindow &window);

    QLineEdit *m_other_args;
    QCheckBox *m_specify_server;
    QComboBox *m_whois_servers;
    QLabel *m_whois_servers_label;
    QLabel *m_server_opts_label;
    QLineEdit *m_server_opts;

private:
    std::unique_ptr<Ui::WhoisControls> ui;
};
