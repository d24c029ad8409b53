// The donation reminder.
#include "Donation.h"

#include "Defaults.h"
#include "Files.h"
#include "Path.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace
{
const QString kDonatedKey = QStringLiteral("DONATION_HasDonated");
}

bool Donation::hasDonated()
{
    return Defaults::shared().loadBool(kDonatedKey, false);
}

void Donation::setHasDonated(bool donated)
{
    Defaults::shared().saveBool(kDonatedKey, donated);
}

Donation *Donation::make(const QUrl &paymentPage, QWidget *parent)
{
    const auto path = Path::resource(QStringLiteral("donation"), QStringLiteral("html"));
    if (!path)
        return nullptr;
    return new Donation(*path, paymentPage, parent);
}

Donation::Donation(const QString &path, const QUrl &paymentPage, QWidget *parent)
    : QDialog(parent), m_payment(paymentPage), m_text(new QTextBrowser(this))
{
    setObjectName(QStringLiteral("Donation"));
    setWindowTitle(tr("Support Pathlark"));
    m_text->setOpenExternalLinks(true);
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        m_text->setHtml(QString::fromUtf8(f.readAll()));
    m_text->setFrameShape(QFrame::NoFrame);
    auto *done = new QCheckBox(tr("I have donated: don't remind me again"), this);
    done->setChecked(hasDonated());
    connect(done, &QCheckBox::toggled, this, [](bool on) { setHasDonated(on); });
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *donate = buttons->addButton(tr("Donate…"), QDialogButtonBox::AcceptRole);
    QPushButton *later = buttons->addButton(tr("Not Now"), QDialogButtonBox::RejectRole);
    donate->setDefault(true);
    connect(donate, &QPushButton::clicked, this, [this] {
        if (m_payment.isValid())
            openurl(m_payment);
        accept();
    });
    connect(later, &QPushButton::clicked, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(done);
    layout->addWidget(buttons);
    resize(480, 300);
}
