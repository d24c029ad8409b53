// Test support for the local network map: a bus listener that keeps the tool requests
// (ActionArgs on ACTION_KEY) it hears, for checking what the map asked the tool window to do.
#pragma once

#include "ActionArgs.h"
#include "Bus.h"

#include <QList>

#include <mutex>

struct ActionCatcher : Listener {
    ActionCatcher() { AddListener(ACTION_KEY, this); }
    ~ActionCatcher() override { RemoveListener(ACTION_KEY, this); }
    void listenForMessage(const QString &, const BusObject &o) override
    {
        if (const auto *a = std::any_cast<ActionArgs>(&o)) {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_got << *a;
        }
    }
    QString listenDescription() const override { return QStringLiteral("action catcher"); }
    QList<ActionArgs> all()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_got;
    }

private:
    std::mutex m_mutex;
    QList<ActionArgs> m_got;
};
