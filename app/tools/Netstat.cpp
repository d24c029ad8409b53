// The Netstat tool (see Netstat.h) and its entry in the window's table.
#include "Netstat.h"

#include "ActionWindow.h"
#include "CommandRun.h"
#include "Constants.h"
#include "MainThread.h"
#include "NetstatControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>

namespace
{
const char *const FAMILY_WORDS[] = {"inet", "inet6", "unix"};
// Linux netstat chooses a protocol with an option of its own; "-p" would list programs.
const char *const PROTOCOL_OPTIONS[] = {"-t", "-u"};

template <size_t N> QString word(const char *const (&words)[N], int index)
{
    return QString::fromLatin1(words[index >= 0 && size_t(index) < N ? size_t(index) : 0]);
}
} // namespace

QStringList Netstat::makeArgList(const Choice &c)
{
    QStringList args;
    const QString family = word(FAMILY_WORDS, c.address_family);
    if (c.subcommand == int(NetstatControls::subcommands::route)) {
        args << QStringLiteral("-r");
        if (!c.show_names) {
            args << QStringLiteral("-n");
        }
        if (c.select_family) {
            args << QStringLiteral("-A") << family;
        }
        return args;
    }
    if (!c.show_names) {
        args << QStringLiteral("-n");
    }
    if (c.all_sockets) {
        args << QStringLiteral("-a");
    }
    if (c.select_family) {
        args << QStringLiteral("-A") << family;
    }
    if (c.select_protocol) {
        args << word(PROTOCOL_OPTIONS, c.protocol);
    }
    if (c.verbose) {
        args << QStringLiteral("-v");
    }
    return args;
}

Netstat::Choice Netstat::choiceOf(const NetstatControls &p)
{
    Choice c;
    c.subcommand = p.m_subcommand->currentIndex();
    c.address_family = p.m_address_family->currentIndex();
    c.protocol = p.m_protocol->currentIndex();
    c.show_names = p.m_shownames->isChecked();
    c.select_family = p.m_selectfamily->isChecked();
    c.select_protocol = p.m_selectprotocol->isChecked();
    c.all_sockets = p.m_allsockets->isChecked();
    c.verbose = p.m_verbose->isChecked();
    return c;
}

void Netstat::doNetstat(const TraceContext &ctx, const QStringList &args)
{
    CommandRun::run(ctx, NETSTAT, args, &CommandRun::setOff,
                    QCoreApplication::translate("Netstat", "'netstat' cancelled by user"));
}

void Netstat::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new NetstatControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) {
        static_cast<NetstatControls *>(w.panel(ActionMenu::ActionType::ACT_NETSTAT))
            ->saveDefaults();
    };
    def.run = [](ActionWindow &w, ActionRun &run) {
        QStringList args;
        main_sync([&] {
            const auto *panel =
                static_cast<NetstatControls *>(w.panel(ActionMenu::ActionType::ACT_NETSTAT));
            args = makeArgList(choiceOf(*panel));
        });
        doNetstat(CommandRun::textContext(w, run), args);
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_NETSTAT, std::move(def));
}
