// The settings store: typed load (key, default) and save (key, value) over one INI file,
// $XDG_CONFIG_HOME/Pathlark/Pathlark.conf. An absent key, or a stored text that does not read
// as the asked type (a hand-edited file), loads the default. Safe to use from any thread.
// Loads and saves touch only memory: the store's own writer thread puts the changes in the file
// (a write there waits for the disk, which a loaded machine can make take a second), so a window
// saving its settings as it closes never holds the GUI thread. A file that cannot be written (a
// read-only folder, a full disk) is left as it is: the changes wait in memory, one per key, and
// are tried again a little later; the first failure of a run of them is logged and told to the
// problem handler once.
#pragma once

#include "Mutex.h"
#include "Timeval.h"

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class Defaults final
{
public:
    // The application's store, made on first use from the environment at that time.
    static Defaults &shared();
    static QString defaultPath();

    // Reads the file once; the store then keeps every value in memory.
    explicit Defaults(const QString &path);
    // Writes what is not yet in the file.
    ~Defaults();
    Defaults(const Defaults &) = delete;
    Defaults &operator=(const Defaults &) = delete;

    bool loadBool(const QString &key, bool def);
    void saveBool(const QString &key, bool value);
    qint64 loadInteger(const QString &key, qint64 def);
    void saveInteger(const QString &key, qint64 value);
    QString loadString(const QString &key, const QString &def);
    void saveString(const QString &key, const QString &value);
    double loadDouble(const QString &key, double def);
    void saveDouble(const QString &key, double value);
    std::optional<QStringList> loadStringArray(const QString &key);
    QStringList loadStringArray(const QString &key, const QStringList &def);
    void saveStringArray(const QString &key, const QStringList &value);
    QColor loadColor(const QString &key, const QColor &def);
    void saveColor(const QString &key, const QColor &value);
    QByteArray loadData(const QString &key, const QByteArray &def);
    void saveData(const QString &key, const QByteArray &value);
    Timeval loadTimeval(const QString &key, const Timeval &def);
    void saveTimeval(const QString &key, const Timeval &value);
    QVariantMap loadDictionary(const QString &key, const QVariantMap &def);
    void saveDictionary(const QString &key, const QVariantMap &value);

    bool contains(const QString &key);
    // Removes the key and every key under it ("group/key").
    void remove(const QString &key);
    // Returns once every change saved so far is in the file. It waits for the disk: for the
    // quit path once the event loop has ended, and for tests; saves reach the file without it.
    void sync();
    QString path() const { return m_path; }

    // While one lives, saves (from any thread) wait in memory and its end hands them to the
    // writer at once: a window saving all its settings rewrites the file once, not once per
    // setting.
    class Batch
    {
    public:
        explicit Batch(Defaults &defaults);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        Defaults &m_defaults;
    };
    // Whether a Batch lives now (its saves are held back from the file until it ends).
    bool batchOpen();

    // Why the file cannot be written, while it cannot; empty while it can.
    QString problem();
    // Called once when writes begin to fail, with the reason (the file and the system's word for
    // it), on the thread that tried (the store's writer, or a caller of sync()); again only after
    // a write has worked since. It must not call back into the store's writes from there.
    void setProblemHandler(std::function<void(const QString &why)> handler);
    // Changes not yet in the file (tests): at most one save and one removal per key.
    size_t pendingCount();

private:
    // A save (a value) or a removal (none) not yet in the file.
    struct Change {
        QString key;
        std::optional<QVariant> value;
    };

    std::optional<QVariant> read(const QString &key);
    void write(const QString &key, const QVariant &value);
    void changed(Change change); // holds m_mutex
    // Adds a change to a list of them, dropping the earlier ones it makes void.
    static void queue(std::vector<Change> &pending, Change change);
    void writer();
    // Puts the changes saved so far in the file; false when the file could not be written.
    bool writeOut();
    // Why the file cannot be written, found by trying what the write does. Holds m_fileMutex.
    QString whyNotWritable() const;

    const QString m_path;
    // Lock order: m_fileMutex, then m_mutex. m_mutex is never held across the disk.
    std::mutex m_fileMutex; // one writer of the file at a time, in the order of the changes
    std::mutex m_mutex;     // guards the fields below
    std::condition_variable m_wake;
    QHash<QString, QVariant> m_values;
    std::vector<Change> m_pending;
    int m_batches = 0;
    bool m_quit = false;
    QString m_problem;
    std::function<void(const QString &)> m_problemHandler;
    std::thread m_writer;
};

using DefaultSettings = Defaults;
