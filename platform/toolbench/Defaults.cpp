// Defaults over QSettings in INI format. Numbers are kept as text so that a double survives
// exactly; lists, colours and byte arrays use forms QSettings reads back unchanged.
#include "Defaults.h"
#include "Logger.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pthread.h>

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

Defaults::Defaults(const QString &path) : m_path(path)
{
    const QSettings file(path, QSettings::IniFormat);
    for (const QString &key : file.allKeys())
        m_values.insert(key, file.value(key));
    m_writer = std::thread([this] { writer(); });
}

Defaults::~Defaults()
{
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    m_writer.join();
    writeOut();
}

namespace
{
// The key as the file holds it: QSettings drops empty sections ("/a//b/" is "a/b").
QString fileKey(const QString &key)
{
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}
} // namespace

std::optional<QVariant> Defaults::read(const QString &key)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const auto it = m_values.constFind(fileKey(key));
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

void Defaults::write(const QString &key, const QVariant &value)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const QString k = fileKey(key);
    m_values.insert(k, value);
    changed({k, value});
}

void Defaults::changed(Change change)
{
    queue(m_pending, std::move(change));
    if (m_batches == 0)
        m_wake.notify_all();
}

void Defaults::queue(std::vector<Change> &pending, Change change)
{
    // A save replaces an earlier save of its key; a removal replaces every earlier change of its
    // key and of the keys under it. A save after a removal stays after it, so a file that cannot
    // be written holds the changes back with at most two per key, however often they are made.
    const QString group = change.key + QLatin1Char('/');
    const bool removal = !change.value.has_value();
    std::erase_if(pending, [&](const Change &c) {
        if (c.key == change.key)
            return removal || c.value.has_value();
        return removal && (change.key.isEmpty() || c.key.startsWith(group));
    });
    pending.push_back(std::move(change));
}

void Defaults::writer()
{
    pthread_setname_np(pthread_self(), "settings");
    std::unique_lock<std::mutex> lock(m_mutex);
    bool failed = false;
    for (;;) {
        const auto due = [this] { return m_quit || (!m_pending.empty() && m_batches == 0); };
        // A file that could not be written is tried again a little later, not in a loop.
        if (failed)
            m_wake.wait_for(lock, std::chrono::seconds(5), [this] { return m_quit; });
        m_wake.wait(lock, due);
        if (m_quit)
            return;
        lock.unlock();
        failed = !writeOut();
        lock.lock();
    }
}

bool Defaults::writeOut()
{
    std::lock_guard<std::mutex> holdFile(m_fileMutex);
    std::vector<Change> changes;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        changes.swap(m_pending);
    }
    if (changes.empty())
        return true;
    QSettings file(m_path, QSettings::IniFormat);
    for (const Change &c : changes) {
        if (c.value)
            file.setValue(c.key, *c.value);
        else
            file.remove(c.key);
    }
    file.sync();
    const bool written = file.status() == QSettings::NoError;
    const QString why = written ? QString() : whyNotWritable();
    std::function<void(const QString &)> tell;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (!written) {
            // Kept for the next write, before anything saved since.
            for (Change &c : m_pending)
                queue(changes, std::move(c));
            m_pending = std::move(changes);
        }
        // Told once for a run of failures: the retries would repeat it every few seconds.
        if (written == m_problem.isEmpty())
            return written;
        m_problem = why;
        if (!written)
            tell = m_problemHandler;
    }
    if (written) {
        log(QStringLiteral("Settings are saved again to %1.").arg(m_path));
        return true;
    }
    log(QStringLiteral("Settings cannot be saved: %1").arg(why));
    if (tell)
        tell(why);
    return false;
}

QString Defaults::whyNotWritable() const
{
    // QSettings says only that it could not write. What it does is make the folder, open the
    // file, and write a copy beside it that replaces it: the same steps here meet what it met
    // (a read-only file system or folder, a full disk) and the system's word for it.
    const QFileInfo info(m_path);
    const QString folder = info.absolutePath();
    QString reason;
    if (!QDir().mkpath(folder)) {
        reason = QStringLiteral("the folder cannot be made");
    } else if (QFile file(m_path); info.exists() && !file.open(QIODevice::ReadWrite)) {
        reason = file.errorString();
    } else {
        QTemporaryFile copy(folder + QStringLiteral("/.Pathlark-XXXXXX"));
        const QByteArray text(std::max<qint64>(info.size(), 1) + 4096, '\n');
        if (!copy.open())
            reason = copy.errorString();
        else if (copy.write(text) != text.size() || !copy.flush())
            reason = copy.errorString();
        else
            reason = QStringLiteral("the file could not be written");
    }
    return QStringLiteral("%1: %2").arg(m_path, reason);
}

QString Defaults::problem()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_problem;
}

void Defaults::setProblemHandler(std::function<void(const QString &why)> handler)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_problemHandler = std::move(handler);
}

size_t Defaults::pendingCount()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_pending.size();
}

Defaults::Batch::Batch(Defaults &defaults) : m_defaults(defaults)
{
    std::lock_guard<std::mutex> hold(m_defaults.m_mutex);
    ++m_defaults.m_batches;
}

Defaults::Batch::~Batch()
{
    std::lock_guard<std::mutex> hold(m_defaults.m_mutex);
    if (--m_defaults.m_batches == 0)
        m_defaults.m_wake.notify_all();
}

bool Defaults::batchOpen()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_batches > 0;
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
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_values.contains(fileKey(key));
}

void Defaults::remove(const QString &key)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const QString k = fileKey(key);
    const QString group = k + QLatin1Char('/');
    m_values.removeIf(
        [&](const auto &it) { return k.isEmpty() || it.key() == k || it.key().startsWith(group); });
    changed({k, std::nullopt});
}

void Defaults::sync()
{
    writeOut();
}
