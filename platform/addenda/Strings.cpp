// Text helpers. Everything is bounds-checked: outside text reaches these functions.
#include "Strings.h"

#include <QUrl>

#include <ctime>

const QString whitespacechars = QStringLiteral(" \t\n\r\v\f");

QString trim(const QString &s)
{
    return trimchars(s, whitespacechars);
}

QString trimchars(const QString &s, const QString &chars)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && chars.contains(s[begin])) {
        ++begin;
    }
    while (end > begin && chars.contains(s[end - 1])) {
        --end;
    }
    return s.mid(begin, end - begin);
}

std::optional<QStringList> split(const QString &s, const QString &separators, bool keepEmpty)
{
    QStringList pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= s.size(); ++i) {
        if (i == s.size() || separators.contains(s[i])) {
            const QString piece = s.mid(start, i - start);
            if (keepEmpty || !piece.isEmpty()) {
                pieces << piece;
            }
            start = i + 1;
        }
    }
    if (pieces.isEmpty()) {
        return std::nullopt;
    }
    return pieces;
}

QStringList asLines(const QString &s)
{
    QStringList lines;
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < s.size()) {
        const QChar c = s[i];
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            lines << s.mid(start, i - start);
            if (c == QLatin1Char('\r') && i + 1 < s.size() && s[i + 1] == QLatin1Char('\n')) {
                ++i;
            }
            start = i + 1;
        }
        ++i;
    }
    if (start < s.size()) {
        lines << s.mid(start);
    }
    return lines;
}

int lineCount(const QString &s)
{
    return int(asLines(s).size());
}

int length(const QString &s)
{
    return int(s.size());
}

bool isinteger(const QString &s)
{
    qsizetype i = 0;
    if (i < s.size() && (s[i] == QLatin1Char('-') || s[i] == QLatin1Char('+'))) {
        ++i;
    }
    if (i == s.size()) {
        return false;
    }
    for (; i < s.size(); ++i) {
        const ushort u = s[i].unicode();
        if (u < '0' || u > '9') {
            return false;
        }
    }
    return true;
}

QString wrappable(const QString &s, int run)
{
    constexpr QChar kBreak(0x200B);
    QString out;
    out.reserve(s.size() + s.size() / 8);
    qsizetype start = 0;
    while (start < s.size()) {
        // One run of characters without a blank, with the blank that ends it.
        qsizetype end = start;
        while (end < s.size() && !s.at(end).isSpace() && s.at(end) != kBreak)
            ++end;
        const QStringView word = QStringView(s).mid(start, end - start);
        if (run <= 0 || word.size() <= run) {
            out += word;
        } else {
            int since = 0;
            for (qsizetype i = 0; i < word.size(); ++i) {
                const QChar c = word.at(i);
                out += c;
                ++since;
                const bool last = i + 1 == word.size();
                if (!last && (since >= run || c == QLatin1Char('.') || c == QLatin1Char('/') ||
                              c == QLatin1Char('-') || c == QLatin1Char('@'))) {
                    out += kBreak;
                    since = 0;
                }
            }
        }
        if (end < s.size())
            out += s.at(end);
        start = end + 1;
    }
    return out;
}

QString quoted(const QString &s)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : s) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
        }
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

QString host(const QString &s)
{
    QString t = trim(s);
    const qsizetype scheme = t.indexOf(QLatin1String("://"));
    if (scheme >= 0) {
        t = t.mid(scheme + 3);
    }
    const qsizetype slash = t.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        t = t.left(slash);
    }
    const qsizetype at = t.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        t = t.mid(at + 1);
    }
    if (t.startsWith(QLatin1Char('['))) {
        const qsizetype close = t.indexOf(QLatin1Char(']'));
        return close > 0 ? t.mid(1, close - 1) : QString();
    }
    // A single colon separates a port; more than one means a bare IPv6 address.
    if (t.count(QLatin1Char(':')) == 1) {
        t = t.left(t.indexOf(QLatin1Char(':')));
    }
    return t;
}

QString substr(const QString &s, int start, int len)
{
    if (start < 0 || len <= 0 || start >= s.size()) {
        return {};
    }
    return s.mid(start, len);
}

std::optional<QChar> charAt(const QString &s, int index)
{
    if (index < 0 || index >= s.size()) {
        return std::nullopt;
    }
    return s[index];
}

int offset(const QString &s, QChar c)
{
    return int(s.indexOf(c));
}

QString justified(const QString &s, int width, Justify alignment)
{
    const int pad = width - int(s.size());
    if (pad <= 0) {
        return s;
    }
    switch (alignment) {
    case Justify::Left:
        return s + spaces(pad);
    case Justify::Right:
        return spaces(pad) + s;
    case Justify::Centre:
        return spaces(pad / 2) + s + spaces(pad - pad / 2);
    }
    return s;
}

QString deleteLinesFromStart(const QString &s, int count)
{
    qsizetype pos = 0;
    for (int n = 0; n < count && pos < s.size(); ++n) {
        const qsizetype nl = s.indexOf(QLatin1Char('\n'), pos);
        if (nl < 0) {
            return {};
        }
        pos = nl + 1;
    }
    return s.mid(pos);
}

QString spaces(int count)
{
    return count > 0 ? QString(count, QLatin1Char(' ')) : QString();
}

QString date_format_secs(int64_t secs, const char *format)
{
    const time_t t = time_t(secs);
    struct tm tm {
    };
    if (format == nullptr || localtime_r(&t, &tm) == nullptr) {
        return {};
    }
    char buf[256];
    const size_t n = strftime(buf, sizeof buf, format, &tm);
    return QString::fromLocal8Bit(buf, qsizetype(n));
}

QString unix_date_format(int64_t secs)
{
    return date_format_secs(secs, "%a %b %e %H:%M:%S %Z %Y");
}

QString intString(int64_t n)
{
    return QString::number(n);
}
