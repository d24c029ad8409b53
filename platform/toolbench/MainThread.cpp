// GUI-thread dispatch. Closures wait in our own locked queue and a queued call of a member
// without arguments tells the GUI thread to drain it, so no closure object crosses threads
// inside Qt and every hand-off is visible to ThreadSanitizer.
#include "MainThread.h"
#include "ExitGate.h"
#include "WrapDispatchQueue.h"
#include "TsanSuppressions.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <deque>
#include <mutex>

namespace
{
class MainDispatcher final : public QObject
{
    Q_OBJECT
public:
    // The dispatcher of the current application, made on first use and moved to its thread.
    static MainDispatcher *forApp(QCoreApplication *app)
    {
        static std::mutex creation;
        static QPointer<MainDispatcher> current;
        std::lock_guard<std::mutex> hold(creation);
        if (current.isNull() || current->thread() != app->thread()) {
            auto *d = new MainDispatcher; // freed with the application
            d->moveToThread(app->thread());
            QObject::connect(app, &QObject::destroyed, d, &QObject::deleteLater);
            current = d;
        }
        return current.data();
    }

    void post(std::function<void()> work)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_work.push_back(std::move(work));
            wake = !m_drainPosted;
            m_drainPosted = true;
        }
        if (wake) {
            QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
        }
    }

    Q_INVOKABLE void drain()
    {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> hold(m_mutex);
                if (m_work.empty()) {
                    m_drainPosted = false;
                    return;
                }
                work = std::move(m_work.front());
                m_work.pop_front();
            }
            work();
        }
    }

    size_t pending()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_work.size();
    }

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_work;
    bool m_drainPosted = false;
};
// Made on the GUI thread while the application object is constructed, so that no thread
// publishes the dispatcher to another through Qt's (uninstrumented) event queue.
void makeDispatcher()
{
    if (QCoreApplication *app = QCoreApplication::instance()) {
        MainDispatcher::forApp(app);
    }
}
} // namespace

Q_COREAPP_STARTUP_FUNCTION(makeDispatcher)

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void main_async(std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr) {
        // Never destroyed: this runs after the application object is gone, as the process
        // exits, where a static made now could be destroyed by the exit before it is used.
        static const WrapDispatchQueue &fallback = *new WrapDispatchQueue(QStringLiteral("main"));
        fallback.async(std::move(work));
        return;
    }
    MainDispatcher::forApp(app)->post([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception &e) {
            qWarning("main_async: closure threw: %s", e.what());
        } catch (...) {
            qWarning("main_async: closure threw");
        }
    });
}

size_t main_pending()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app == nullptr ? 0 : MainDispatcher::forApp(app)->pending();
}

bool toolbench_detail::main_sync_void(const std::function<void()> &work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        work();
        return true;
    }
    if (ExitGate::closing())
        return false;
    // An exception must not unwind through Qt's event loop: the call carries it back here.
    ExitGate::HandedCall call(work);
    MainDispatcher::forApp(app)->post(call.task());
    return call.wait();
}

#include "MainThread.moc"

#if defined(__SANITIZE_THREAD__)
// Every program that links this layer gets the suppressions; a test process's own definition
// (the same list) takes the place of this weak one.
extern "C" __attribute__((weak)) const char *__tsan_default_suppressions()
{
    return kTsanSuppressions;
}
#endif
