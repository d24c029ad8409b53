// The timer thread: sleeps until the earliest deadline, fires what is due outside its lock.
#include "MasterTimer.h"

#include <algorithm>
#include <pthread.h>
#include <vector>

MasterTimer &MasterTimer::shared()
{
    // Never destroyed: repeaters owned by static objects may still cancel entries at exit.
    static MasterTimer *timer = new MasterTimer;
    return *timer;
}

void MasterTimer::start()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_running) {
        return;
    }
    if (m_thread.joinable()) {
        std::thread old = std::move(m_thread);
        lock.unlock();
        old.join();
        lock.lock();
        if (m_running) {
            return;
        }
    }
    m_running = true;
    m_stopped = false;
    m_thread = std::thread(&MasterTimer::run, this);
}

void MasterTimer::stop()
{
    std::thread old;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_stopped = true;
        if (!m_running) {
            return;
        }
        m_running = false;
        m_cond.notify_all();
        if (m_thread.get_id() != std::this_thread::get_id()) {
            old = std::move(m_thread);
        }
    }
    if (old.joinable()) {
        old.join();
    }
}

bool MasterTimer::running() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_running;
}

MasterTimer::Id MasterTimer::schedule(Clock::time_point when, std::function<void()> fire)
{
    bool autostart = false;
    Id id;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        id = m_next++;
        auto it = m_due.emplace(when, std::make_pair(id, std::move(fire)));
        m_byId.emplace(id, it);
        m_cond.notify_all();
        autostart = !m_running && !m_stopped && !m_thread.joinable();
    }
    if (autostart) {
        start();
    }
    return id;
}

MasterTimer::Id MasterTimer::scheduleAfter(double seconds, std::function<void()> fire)
{
    if (!(seconds > 0)) {
        seconds = 0; // NaN and negative delays fire at once
    }
    const auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 1e9)));
    return schedule(Clock::now() + delay, std::move(fire));
}

bool MasterTimer::cancel(Id id)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    auto it = m_byId.find(id);
    if (it == m_byId.end()) {
        return false;
    }
    m_due.erase(it->second);
    m_byId.erase(it);
    return true;
}

void MasterTimer::run()
{
    pthread_setname_np(pthread_self(), "MasterTimer");
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_running) {
        if (m_due.empty()) {
            m_cond.wait(lock);
            continue;
        }
        const auto next = m_due.begin()->first;
        if (Clock::now() < next) {
            m_cond.wait_until(lock, next);
            continue;
        }
        std::vector<std::function<void()>> fire;
        const auto now = Clock::now();
        while (!m_due.empty() && m_due.begin()->first <= now) {
            auto it = m_due.begin();
            m_byId.erase(it->second.first);
            fire.push_back(std::move(it->second.second));
            m_due.erase(it);
        }
        lock.unlock();
        for (auto &f : fire) {
            f();
        }
        fire.clear();
        lock.lock();
    }
}
