// The published settings snapshot.
#include "SettingsSnapshot.h"

#include <mutex>

namespace
{
std::mutex g_mutex; // guards g_current (the pointer only: snapshots never change)
std::shared_ptr<const SettingsSnapshot> g_current = std::make_shared<const SettingsSnapshot>();
} // namespace

std::shared_ptr<const SettingsSnapshot> SettingsSnapshot::current()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_current;
}

void SettingsSnapshot::update(const std::function<void(SettingsSnapshot &)> &edit)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto next = std::make_shared<SettingsSnapshot>(*g_current);
    edit(*next);
    g_current = std::move(next);
}
