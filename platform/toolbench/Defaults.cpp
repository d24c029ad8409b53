// Defaults over QSettings in INI format. Numbers are kept as text so that a double survives
// exactly; lists, colours and byte arrays use forms QSettings reads back unchanged.
#include "Defaults.h"

#include <QDir>
#include <QSettings>

#include <cmath>

namespace
{
// QSettings writes a list of one item as a plain value and an empty list as "@Invalid()":
// prefix every stored list with a marker item so that both read back as lists.
const QString kListMarker = QStringLiteral("\x1fPathlarkList");
} // namespace

Defaults &Defaults::shared()
{
    static Defaults defaults(defaultPath());
    return defaults;
}

QString Defaults::defaultPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.config");
    }
    return base + QStringLiteral("/Pathlark/Pathlark.conf");
}

Defaults::Defaults(const QString &path)
    : m_path(path), m_settings(std::make_unique<QSettings>(path, QSettings::IniFormat))
{
}

Defaults::~Defaults()
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_settings->sync();
}

std::optional<QVariant> Defaults::read(const QString &key)
{
    std::lock_guard<Mutex> hold(m_mutex);
    if (!m_settings->contains(key)) {
        return std::nullopt;
    }
    return m_settings->value(key);
}

void Defaults::write(const QString &key, const QVariant &value)
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_settings->setValue(key, value);
    if (m_batches == 0)
        m_settings->sync();
}

Defaults::Batch::Batch(Defaults &defaults) : m_defaults(defaults)
{
    std::lock_guard<Mutex> hold(m_defaults.m_mutex);
    ++m_defaults.m_batches;
}

Defaults::Batch::~Batch()
{
    std::lock_guard<Mutex> hold(m_defaults.m_mutex);
    if (--m_defaults.m_batches == 0)
        m_defaults.m_settings->sync();
}

bool Defaults::loadBool(const QString &key, bool def)
{
    const auto v = read(key);
    if (!v) {
        return def;
    }
    const QString t = v->toString().trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes")) {
        return true;
    }
    if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no")) {
        return false;
    }
    return def;
}

void Defaults::saveBool(const QString &key, bool value)
{
    write(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

qint64 Defaults::loadInteger(const QString &key, qint64 def)
{
    const auto v = read(key);
    if (!v) {
        return def;
    }
    bool ok = false;
    const qint64 n = v->toString().trimmed().toLongLong(&ok);
    return ok ? n : def;
}

void Defaults::saveInteger(const QString &key, qint64 value)
{
    write(key, QString::number(value));
}

QString Defaults::loadString(const QString &key, const QString &def)
{
    const auto v = read(key);
    if (!v || !v->canConvert<QString>()) {
        return def;
    }
    return v->toString();
}

void Defaults::saveString(const QString &key, const QString &value)
{
    write(key, value);
}

double Defaults::loadDouble(const QString &key, double def)
{
    const auto v = read(key);
    if (!v) {
        return def;
    }
    const QString t = v->toString().trimmed();
    if (t == QLatin1String("nan")) {
        return std::nan("");
    }
    if (t == QLatin1String("inf") || t == QLatin1String("-inf")) {
        return t.startsWith(QLatin1Char('-')) ? -INFINITY : INFINITY;
    }
    bool ok = false;
    const double d = t.toDouble(&ok);
    return ok ? d : def;
}

void Defaults::saveDouble(const QString &key, double value)
{
    QString text;
    if (std::isnan(value)) {
        text = QStringLiteral("nan");
    } else if (std::isinf(value)) {
        text = value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    } else {
        text = QString::number(value, 'g', 17);
    }
    write(key, text);
}

std::optional<QStringList> Defaults::loadStringArray(const QString &key)
{
    const auto v = read(key);
    if (!v) {
        return std::nullopt;
    }
    QStringList list = v->toStringList();
    if (list.isEmpty() || list.first() != kListMarker) {
        // Not written by saveStringArray: take a plain list or text as it is.
        if (v->typeId() == QMetaType::QStringList || v->typeId() == QMetaType::QString) {
            return list;
        }
        return std::nullopt;
    }
    list.removeFirst();
    return list;
}

QStringList Defaults::loadStringArray(const QString &key, const QStringList &def)
{
    return loadStringArray(key).value_or(def);
}

void Defaults::saveStringArray(const QString &key, const QStringList &value)
{
    QStringList stored{kListMarker};
    stored.append(value);
    write(key, stored);
}

QColor Defaults::loadColor(const QString &key, const QColor &def)
{
    const auto v = read(key);
    if (!v) {
        return def;
    }
    const QColor c = QColor::fromString(v->toString().trimmed());
    return c.isValid() ? c : def;
}

void Defaults::saveColor(const QString &key, const QColor &value)
{
    write(key, value.name(QColor::HexArgb));
}

QByteArray Defaults::loadData(const QString &key, const QByteArray &def)
{
    const auto v = read(key);
    if (!v || v->typeId() != QMetaType::QByteArray) {
        return def;
    }
    return v->toByteArray();
}

void Defaults::saveData(const QString &key, const QByteArray &value)
{
    write(key, value);
}

Timeval Defaults::loadTimeval(const QString &key, const Timeval &def)
{
    const auto v = read(key);
    if (!v) {
        return def;
    }
    bool ok = false;
    const qint64 usec = v->toString().trimmed().toLongLong(&ok);
    return ok ? Timeval::fromUsec(usec) : def;
}

void Defaults::saveTimeval(const QString &key, const Timeval &value)
{
    write(key, QString::number(value.usec()));
}

QVariantMap Defaults::loadDictionary(const QString &key, const QVariantMap &def)
{
    const auto v = read(key);
    if (!v || v->typeId() != QMetaType::QVariantMap) {
        return def;
    }
    return v->toMap();
}

void Defaults::saveDictionary(const QString &key, const QVariantMap &value)
{
    write(key, value);
}

bool Defaults::contains(const QString &key)
{
    std::lock_guard<Mutex> hold(m_mutex);
    return m_settings->contains(key);
}

void Defaults::remove(const QString &key)
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_settings->remove(key);
    m_settings->sync();
}

void Defaults::sync()
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_settings->sync();
}
