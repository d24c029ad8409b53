// A bus listener that keeps every tool request (ACTION_KEY) it hears, for tests of the windows
// that ask the tool windows to run a tool.
#pragma once

#include "ActionArgs.h"
#include "Bus.h"

#include <mutex>
#include <vector>

class ActionCatcher : public Listener
{
public:
    ActionCatcher() { AddListener(ACTION_KEY, this); }
    ~ActionCatcher() override { RemoveListener(this); }
    void listenForMessage(const QString &, const BusObject &object) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (const auto *args = std::any_cast<ActionArgs>(&object))
            m_args.push_back(*args);
    }
    QString listenDescription() const override { return QStringLiteral("test"); }
    std::vector<ActionArgs> args()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_args;
    }

private:
    std::mutex m_mutex;
    std::vector<ActionArgs> m_args;
};
