// The Desktop settings pane.
#include "PreferencesDesktop.h"
#include "ui_PreferencesDesktop.h"

#include "Bus.h"
#include "Defaults.h"
#include "Desktop.h"
#include "Path.h"

#include <QApplication>
#include <QColorDialog>
#include <QStyle>

namespace
{
const QColor kSystemGrey(128, 128, 128);
}

PreferencesDesktop::PreferencesDesktop(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::PreferencesDesktop>()), m_colour(kSystemGrey)
{
    ui->setupUi(this);
    m_use_default = ui->m_use_default;
    m_use_map = ui->m_use_map;
    m_use_localnetwork = ui->m_use_localnetwork;
    m_use_flow_treemap = ui->m_use_flow_treemap;
    m_fill_style = ui->m_fill_style;
    m_bg_fillcolor = ui->m_bg_fillcolor;
    m_fill_style->addItems(Desktop::fillStyleNames());

    // The buttons are not one exclusive group: a stored provider that matches none leaves all
    // four off, so exclusivity is kept by selectButton instead.
    const QList<std::pair<QRadioButton *, int>> buttons = {
        {m_use_default, kProviderDefault},
        {m_use_map, kProviderMap},
        {m_use_localnetwork, kProviderLocalNetwork},
        {m_use_flow_treemap, kProviderTreemap}};
    for (const auto &[button, tag] : buttons) {
        button->setAutoExclusive(false);
        button->setProperty("tag", tag);
        connect(button, &QRadioButton::clicked, this,
                [this, button = button] { useProvider(button); });
    }
    const bool available = Desktop::available();
    ui->m_unavailable->setVisible(!available);
    for (QWidget *w :
         {static_cast<QWidget *>(m_use_map), static_cast<QWidget *>(m_use_localnetwork),
          static_cast<QWidget *>(m_use_flow_treemap)})
        w->setEnabled(available);
    connect(m_fill_style, &QComboBox::activated, this, [this] { changeFillType(); });
    connect(m_bg_fillcolor, &QPushButton::clicked, this, [this] { chooseColour(); });
    setFillColour(kSystemGrey);
}

PreferencesDesktop::~PreferencesDesktop() = default;

QIcon PreferencesDesktop::preferencesIcon() const
{
    if (const auto svg = Path::resource(QStringLiteral("icons/desktop"), QStringLiteral("svg")))
        return QIcon(*svg);
    return QApplication::style()->standardIcon(QStyle::SP_DesktopIcon);
}

void PreferencesDesktop::load()
{
    Defaults &d = Defaults::shared();
    m_provider =
        static_cast<int>(d.loadInteger(QStringLiteral("PREFS_desktopProvider"), kProviderDefault));
    selectButton(m_provider);
    const qint64 style = d.loadInteger(QStringLiteral("PREFS_desktopFillStyle"),
                                       static_cast<int>(Desktop::FillStyle::Fill));
    m_fill_style->setCurrentIndex(
        style >= 0 && style < m_fill_style->count() ? static_cast<int>(style) : 1);
    setFillColour(d.loadColor(QStringLiteral("PREFS_desktopFillColor"), kSystemGrey));
    Desktop::shared().setFill(static_cast<Desktop::FillStyle>(m_fill_style->currentIndex()),
                              m_colour);
}

void PreferencesDesktop::save()
{
    Defaults &d = Defaults::shared();
    d.saveInteger(QStringLiteral("PREFS_desktopProvider"), m_provider);
    d.saveInteger(QStringLiteral("PREFS_desktopFillStyle"), m_fill_style->currentIndex());
    d.saveColor(QStringLiteral("PREFS_desktopFillColor"), m_colour);
    Desktop::shared().setFill(
        static_cast<Desktop::FillStyle>(std::max(0, m_fill_style->currentIndex())), m_colour);
    Broadcast(DESKTOP_PREFS_KEY, PreferencesDesktopUpdate{true}, true);
}

void PreferencesDesktop::selectButton(int tag)
{
    for (QRadioButton *b : {m_use_default, m_use_map, m_use_localnetwork, m_use_flow_treemap})
        b->setChecked(b->property("tag").toInt() == tag);
}

void PreferencesDesktop::useProvider(QAbstractButton *sender)
{
    m_provider = sender->property("tag").toInt();
    selectButton(m_provider);
    save();
}

void PreferencesDesktop::changeFillType()
{
    save();
}

void PreferencesDesktop::setFillColour(const QColor &colour)
{
    m_colour = colour.isValid() ? colour : kSystemGrey;
    m_bg_fillcolor->setStyleSheet(
        QStringLiteral("background-color: %1; border: 1px solid #666;").arg(m_colour.name()));
    m_bg_fillcolor->setToolTip(m_colour.name());
}

void PreferencesDesktop::chooseColour()
{
    const QColor chosen = QColorDialog::getColor(m_colour, this, tr("Background Colour"));
    if (!chosen.isValid())
        return;
    setFillColour(chosen);
    changeFillType();
}
