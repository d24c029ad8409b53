// A flag shared between threads: every read and write goes through the flag's own mutex, so a
// value written on one queue is seen whole and current on another. Owners keep it in place
// (it is neither copied nor moved) and read it with value().
#pragma once

#include "Mutex.h"

class AtomicBool final
{
public:
    explicit AtomicBool(bool initial = false) : m_value(initial) {}
    AtomicBool(const AtomicBool &) = delete;
    AtomicBool &operator=(const AtomicBool &) = delete;

    bool value() const
    {
        return m_mutex.acquire_block([this] { return m_value; });
    }
    void value(bool v)
    {
        m_mutex.acquire_block([this, v] { m_value = v; });
    }
    void setValue(bool v) { value(v); }

private:
    bool m_value;
    mutable Mutex m_mutex; // guards m_value, held only for the single load or store
};
