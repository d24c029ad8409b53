// The DNS benchmark's text report: one aligned line per server with its failures, average and
// jitter (optionally one column per name), and a summary naming the fastest and the steadiest
// server. Built from a copy of the engine's results, so it takes no lock itself.
#pragma once

#include "DNSPerfEngine.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>

struct DNSPerfReport {
    // The best values found while building; 1e99 and empty while no server has an answer (for
    // the jitter, two answers).
    double best_average = 1e99;
    QString best_average_server;
    double best_stdev = 1e99;
    QString best_stdev_server;
    QString text;

    static DNSPerfReport build(const DNSPerfEngine::Snapshot &snapshot,
                               const QMap<QString, QString> &servers, const QStringList &domains,
                               bool show_responses, bool show_provider_ip, int64_t elapsed_usec);
};
