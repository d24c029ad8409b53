// Exception texts for the try/catch runner.
#include "TryCatch.h"

#include <stdexcept>

QString exceptionText(const std::exception_ptr &error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (const QString &s) {
        return s;
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}
