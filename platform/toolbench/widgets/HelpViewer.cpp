// The help viewer.
#include "HelpViewer.h"

#include "Files.h"
#include "Path.h"

#include <QDir>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace
{
QPointer<HelpViewer> g_viewer;
}

HelpViewer *HelpViewer::current()
{
    return g_viewer.data();
}

bool HelpViewer::openPage(const QString &name)
{
    if (g_viewer.isNull()) {
        g_viewer = new HelpViewer;
        g_viewer->setAttribute(Qt::WA_DeleteOnClose);
    }
    const bool ok = g_viewer->showPage(name);
    g_viewer->show();
    g_viewer->raise();
    g_viewer->activateWindow();
    return ok;
}

HelpViewer::HelpViewer(QWidget *parent) : QDialog(parent), m_browser(new QTextBrowser(this))
{
    setObjectName(QStringLiteral("HelpViewer"));
    setWindowTitle(tr("Pathlark Help"));
    m_browser->setOpenExternalLinks(false);
    m_browser->setOpenLinks(false);
    connect(m_browser, &QTextBrowser::anchorClicked, this, [this](const QUrl &url) {
        if (url.isLocalFile() || url.isRelative()) {
            const QUrl resolved = m_browser->source().resolved(url);
            m_browser->setSource(resolved);
        } else {
            openurl(url);
        }
    });
    auto *back = new QPushButton(tr("Back"), this);
    auto *home = new QPushButton(tr("Contents"), this);
    back->setEnabled(false);
    connect(back, &QPushButton::clicked, m_browser, &QTextBrowser::backward);
    connect(m_browser, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
    connect(home, &QPushButton::clicked, this, [this] { showPage(QStringLiteral("index")); });
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(back);
    buttons->addWidget(home);
    buttons->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(m_browser);
    resize(720, 560);
}

bool HelpViewer::showPage(const QString &name)
{
    // Page names are plain names: nothing that could leave the help folder.
    const bool plain =
        !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1String(".."));
    const auto page = plain ? Path::resource(QStringLiteral("help/") + name, QStringLiteral("html"))
                            : std::nullopt;
    if (!page) {
        m_browser->setPlainText(tr("The help page \"%1\" is not installed.").arg(name));
        return false;
    }
    m_browser->setSource(QUrl::fromLocalFile(*page));
    return true;
}

QUrl HelpViewer::currentPage() const
{
    return m_browser->source();
}
