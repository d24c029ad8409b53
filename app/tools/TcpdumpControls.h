// The Tcpdump tool's panel: tcpdump's options as the user types them.
#pragma once

#include "ToolPanel.h"

#include <memory>

namespace Ui
{
class TcpdumpControls;
}

class ActionWindow;
class QLineEdit;

class TcpdumpControls final : public ToolPanel
{
    Q_OBJECT
public:
    TcpdumpControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~TcpdumpControls() override;

    void loadDefaults() override;
    void saveDefaults() override;
    void showManPage();

    QLineEdit *m_tcpdump_options;

private:
    std::unique_ptr<Ui::TcpdumpControls> ui;
};
