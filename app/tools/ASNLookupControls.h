// The ASN tool's panel: the six query kinds with their descriptions and the time limit of each
// lookup. Choosing the "ASN" kind turns the window's host entry into an AS number entry.
#pragma once

#include "ToolPanel.h"

#include <QMap>

#include <memory>

namespace Ui
{
class ASNLookupControls;
}

class ActionWindow;
class NumberStepper;
class QComboBox;
class QLabel;

class ASNLookupControls final : public ToolPanel
{
    Q_OBJECT
public:
    ASNLookupControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~ASNLookupControls() override;

    void viewWillAppear() override;
    void loadDefaults() override;
    void saveDefaults() override;
    // An outside request: "Origin 6" for IP version "6", else "Origin 4".
    void applyExternal(const QString &ipVersion, const QMap<QString, QString> &extra) override;

    void setQueryType();
    // The chosen kind's title and description; the window's host label and placeholder follow.
    void updateDescription();
    void helpASN();

    // Reads the panel into the window's options record (GUI thread).
    static void setupPrefsASN(ActionWindow &window);

    QWidget *m_ph_timeout;
    QLabel *m_label;
    QLabel *m_description;
    QComboBox *m_query_type;
    NumberStepper *m_timeout = nullptr;
    // Description of each pop-up title.
    QMap<QString, QString> query_decriptions;

private:
    std::unique_ptr<Ui::ASNLookupControls> ui;
    // The host text the "ASN" kind last emptied: an outside request fills in its host before
    // the panel appears, so the request's host comes back when it chooses an Origin kind.
    QString m_emptied_host;
};
