// The try/catch runner: runs `tryBlock`; if it throws, runs `catchBlock` with the exception;
// `finallyBlock` runs in every case, also when the catch block throws in turn.
#pragma once

#include <QString>

#include <exception>
#include <functional>

// A readable text for a caught exception.
QString exceptionText(const std::exception_ptr &error);

inline void TryCatch(const std::function<void()> &tryBlock,
                     const std::function<void(const std::exception_ptr &)> &catchBlock,
                     const std::function<void()> &finallyBlock = {})
{
    struct Finally {
        const std::function<void()> &f;
        ~Finally() noexcept(false)
        {
            if (f) {
                f();
            }
        }
    } finally{finallyBlock};
    try {
        tryBlock();
    } catch (...) {
        if (catchBlock) {
            catchBlock(std::current_exception());
        }
    }
}
