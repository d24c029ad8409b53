// The ASN tool's panel and the reading of a run's options (see ASNLookupControls.h).
#include "ASNLookupControls.h"

#include "ASNLookup.h"
#include "ActionWindow.h"
#include "Defaults.h"
#include "HelpViewer.h"
#include "NumberStepper.h"
#include "Strings.h"
#include "ui_ASNLookupControls.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace
{
const QString TIMEOUT_KEY = QStringLiteral("ASN_Timeout");
const QString QUERY_TYPE_KEY = QStringLiteral("ASN_query_type");
const QString ASN_TITLE = QStringLiteral("ASN");
} // namespace

ASNLookupControls::ASNLookupControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_ASNLOOKUP, QStringLiteral("ASN_"), parent),
      ui(std::make_unique<Ui::ASNLookupControls>())
{
    ui->setupUi(this);
    m_ph_timeout = ui->m_ph_timeout;
    m_label = ui->m_label;
    m_description = ui->m_description;
    m_query_type = ui->m_query_type;
    m_timeout = new NumberStepper(m_ph_timeout, 500, 10000, 100, 2000);

    query_decriptions.insert(
        QStringLiteral("Origin 4"),
        tr("map an IP address or prefix to a corresponding BGP Origin ASN."));
    query_decriptions.insert(
        QStringLiteral("Origin 6"),
        tr("map an IPv6 address or prefix to a corresponding BGP Origin ASN."));
    query_decriptions.insert(QStringLiteral("Peers"),
                             tr("map an IP address or prefix to the possible BGP peer ASNs that "
                                "are one AS hop away from the BGP Origin ASN's prefix."));
    query_decriptions.insert(ASN_TITLE, tr("determine the AS description of a given BGP ASN."));
    query_decriptions.insert(
        QStringLiteral("Routes"),
        tr("find all IPv4 routes originating from the AS of the IP address or prefix.\n"
           "Duplicates are removed but no aggregation is performed."));
    query_decriptions.insert(
        QStringLiteral("Routes 6"),
        tr("find all IPv6 routes originating from the AS of the IP address or prefix.\n"
           "Duplicates are removed but no aggregation is performed."));

    connect(m_query_type, QOverload<int>::of(&QComboBox::activated), this,
            [this] { setQueryType(); });
    connect(ui->m_help, &QPushButton::clicked, this, [this] { helpASN(); });
}

ASNLookupControls::~ASNLookupControls() = default;

void ASNLookupControls::viewWillAppear()
{
    ToolPanel::viewWillAppear(); // loadDefaults
    updateDescription();
}

void ASNLookupControls::loadDefaults()
{
    Defaults &d = Defaults::shared();
    m_timeout->setIntegerValue(int(d.loadInteger(TIMEOUT_KEY, 2000)));
    const int found = m_query_type->findText(d.loadString(QUERY_TYPE_KEY, QString()));
    if (found >= 0) {
        m_query_type->setCurrentIndex(found);
    }
}

void ASNLookupControls::saveDefaults()
{
    Defaults &d = Defaults::shared();
    d.saveInteger(TIMEOUT_KEY, m_timeout->integerValue());
    d.saveString(QUERY_TYPE_KEY, m_query_type->currentText());
}

void ASNLookupControls::applyExternal(const QString &ipVersion, const QMap<QString, QString> &)
{
    m_query_type->setCurrentIndex(m_query_type->findText(
        ipVersion == QLatin1String("6") ? QStringLiteral("Origin 6") : QStringLiteral("Origin 4")));
    if (ActionWindow *window = owner();
        window != nullptr && window->hostEntry()->currentText().isEmpty()) {
        window->hostEntry()->setEditText(m_emptied_host);
    }
    updateDescription();
}

void ASNLookupControls::setQueryType()
{
    updateDescription();
}

void ASNLookupControls::updateDescription()
{
    if (m_query_type->currentIndex() < 0) {
        return;
    }
    const QString title = m_query_type->currentText();
    m_label->setText(title);
    m_description->setText(query_decriptions.value(title));
    ActionWindow *window = owner();
    if (window == nullptr) {
        return;
    }
    if (title == ASN_TITLE) {
        window->hostLabel()->setText(tr("ASN:"));
        if (!isinteger(window->hostEntry()->currentText())) {
            m_emptied_host = window->hostEntry()->currentText();
            window->hostEntry()->setEditText(QString());
            window->hostEntry()->lineEdit()->setPlaceholderText(tr("Enter an AS number"));
        }
    } else {
        window->updateHostEntryDefaults();
    }
}

void ASNLookupControls::helpASN()
{
    HelpViewer::openPage(QStringLiteral("asn"));
}

void ASNLookupControls::setupPrefsASN(ActionWindow &window)
{
    auto *panel =
        static_cast<ASNLookupControls *>(window.panel(ActionMenu::ActionType::ACT_ASNLOOKUP));
    const std::shared_ptr<asn_opts> opts = window.options<asn_opts>(asn_opts_key);
    opts->asn_timeout = panel->m_timeout->integerValue();
    opts->query_type = trim(panel->m_query_type->currentText()).toLower();
    panel->saveDefaults();
}
