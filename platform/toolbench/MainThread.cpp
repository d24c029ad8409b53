// GUI-thread dispatch through Qt's queued calls on the application object.
#include "MainThread.h"
#include "WrapDispatchQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void main_async(std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr) {
        static WrapDispatchQueue fallback(QStringLiteral("main"));
        fallback.async(std::move(work));
        return;
    }
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void toolbench_detail::main_sync_void(const std::function<void()> &work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        work();
        return;
    }
    // An exception must not unwind through Qt's event loop: carry it back to the caller.
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) {
        std::rethrow_exception(error);
    }
}
