// Country flags: the emoji flag where a colour font draws one, else the bundled picture.
#include "CountryFlag.h"

#include "Colours.h"
#include "Path.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

CountryFlag &CountryFlag::shared()
{
    static CountryFlag instance;
    return instance;
}

namespace
{

// Two ASCII letters: anything else could reach the file name of the picture.
bool isCountryCode(const QString &code)
{
    if (code.size() != 2)
        return false;
    for (const QChar c : code) {
        const char16_t u = c.toUpper().unicode();
        if (u < u'A' || u > u'Z')
            return false;
    }
    return true;
}

// A font without regional indicators draws two boxes in the pen's grey: a flag has colour.
bool hasColour(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            if (qAlpha(p) < 128)
                continue;
            const int hi = std::max({qRed(p), qGreen(p), qBlue(p)});
            const int lo = std::min({qRed(p), qGreen(p), qBlue(p)});
            if (hi - lo > 48)
                return true;
        }
    }
    return false;
}

} // namespace

std::optional<QImage> CountryFlag::emojiFlag(const QString &code)
{
    if (code == QLatin1String("AN") || code == QLatin1String("AP") ||
        code == QLatin1String("EU"))
        return std::nullopt;
    QString text;
    for (const QChar c : code)
        text += QString::fromUcs4(std::u32string(1, char32_t(c.unicode() + 127397)).data(), 1);
    if (text.isEmpty())
        return std::nullopt;
    QFont font;
    font.setPixelSize(128);
    const QFontMetrics metrics(font);
    const QSize size = metrics.size(Qt::TextSingleLine, text);
    if (size.isEmpty())
        return std::nullopt;
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QRect(QPoint(0, 0), size), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    const QImage cropped = cropAlpha(image);
    if (cropped.isNull() || !hasColour(cropped))
        return std::nullopt;
    return cropped;
}

std::optional<QImage> CountryFlag::flag(const QString &code)
{
    if (!isCountryCode(code))
        return std::nullopt;
    const QString key = code.toUpper();
    if (const auto it = m_dict.constFind(key); it != m_dict.cend())
        return *it;
    if (auto emoji = emojiFlag(key)) {
        m_dict.insert(key, *emoji);
        return emoji;
    }
    if (const auto path = Path::resource(QStringLiteral("flags/") + code.toLower(),
                                         QStringLiteral("png"))) {
        const QImage image(*path);
        if (!image.isNull()) {
            m_dict.insert(key, image);
            return image;
        }
    }
    return std::nullopt;
}
