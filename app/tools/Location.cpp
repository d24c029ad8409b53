// The Location tool (see Location.h) and its entry in the window's table.
#include "Location.h"

#include "ActionWindow.h"
#include "CommandRun.h"
#include "LocationControls.h"
#include "MainThread.h"
#include "Names.h"
#include "Strings.h"
#include "Timeval.h"
#include "ToolUtil.h"

#include <QCoreApplication>

#include <algorithm>
#include <sys/socket.h>

const QString location_opts_key = QStringLiteral("location_opts_key");

namespace
{
QString tr(const char *text)
{
    return QCoreApplication::translate("Location", text);
}

// A label right-justified in 12 characters, so the colons line up.
QString label(const char *text)
{
    return justified(tr(text), 12, Justify::Right);
}
} // namespace

Location::Services Location::Services::shared()
{
    Services s;
    s.lookups = TraceLookups::services();
    s.place = [](const LocationRec &rec) { return GeoLocation::shared().phys_addr(rec); };
    s.show = [](const LatLong &where, const QStringList &labels, double accuracy) {
        main_async([where, labels, accuracy] { where.show_on_map(false, labels, accuracy); });
    };
    return s;
}

Location::Location(TraceContext context, std::shared_ptr<location_opts> opts, Services services)
    : m_ctx(std::move(context)), m_opts(std::move(opts)), m_services(std::move(services))
{
}

bool Location::pause(int64_t usecs)
{
    const Timeval start;
    m_ctx.mutex->acquire_block([&] {
        while (!m_ctx.stopped()) {
            const int64_t left = usecs - start.elapsed();
            if (left <= 0) {
                break;
            }
            m_ctx.condition->wait(*m_ctx.mutex,
                                  std::min<int64_t>(left, int64_t(toolutil::WAIT_SLICE_MS) * 1000));
        }
    });
    return !m_ctx.stopped();
}

void Location::doLocation(nadr address)
{
    m_attempts = 0;
    const std::optional<QString> text = Names::addressToString(address);
    if (!text) {
        return;
    }
    m_ctx.setText(tr("Searching ..."), false);
    QString report = label("Hostname: ") + m_opts->hostName + QLatin1Char('\n') +
                     label("IP Address: ") + *text + QLatin1Char('\n');

    const Timeval start;
    const int timeoutMs = m_opts->timeout_secs * 1000;
    const int64_t limit = int64_t(m_opts->timeout_secs) * 1000000;
    bool found = false;
    const TraceLookups &l = m_services.lookups;
    while (!m_ctx.stopped() && start.elapsed() < limit) {
        ++m_attempts;
        // Read afresh each time: a change in the settings counts from the next attempt.
        const int prefix = l.prefixLength ? l.prefixLength(address.family)
                                          : (address.family == AF_INET ? 24 : 64);
        const nadr masked = ip_mask(prefix, address);
        const std::optional<LocationRec> rec =
            l.locate ? l.locate(masked, prefix, timeoutMs) : std::nullopt;
        if (rec) {
            found = true;
            report += QLatin1Char('\n') + label("Latitude: ") +
                      QString::asprintf("%.4f", rec->latlong.m_lat) + QLatin1Char('\n') +
                      label("Longitude: ") + QString::asprintf("%.4f", rec->latlong.m_lng) +
                      QLatin1Char('\n') + label("Accuracy: ") +
                      QString::asprintf("+/- %.0f Kms", rec->accuracy) + QLatin1Char('\n') +
                      label("Address: ") + (m_services.place ? m_services.place(*rec) : QString());
            if (m_opts->show_google && m_services.show) {
                m_services.show(rec->latlong, {*text}, rec->accuracy);
            }
            break;
        }
        if (!pause(ATTEMPT_PAUSE_USECS)) {
            break;
        }
    }
    if (m_ctx.cancelled && m_ctx.cancelled()) {
        report += QLatin1Char('\n') + tr("Cancelled by user");
    } else if (!found) {
        report += QLatin1Char('\n') + tr("Location information is unavailable");
    }
    report += QLatin1Char('\n');
    m_ctx.setText(report, false);
}

void Location::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new LocationControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { LocationControls::setupPrefsLocation(w); };
    def.snapshot = optionsSnapshot<location_opts>(location_opts_key);
    def.run = [](ActionWindow &w, ActionRun &run) {
        Location tool(CommandRun::textContext(w, run), run.context().optionsCopy<location_opts>());
        tool.doLocation(run.context().address);
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_LOCATION, std::move(def));
}
