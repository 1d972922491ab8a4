// SPDX-License-Identifier: MIT
// tervalo-switch: switches the relays of a Tervalo relay board from a shell, a script or a
// timer, with the window's port map, stored settings, command lines and error numbers.

#include "mscomm.h"
#include "numbers.h"
#include "port_list.h"
#include "port_session.h"
#include "settings_store.h"
#include "switch_options.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <optional>

using namespace tervalo;
using namespace tervalo::cli;

namespace {

constexpr const char *kHelp = R"(Usage: tervalo-switch [OPTION]... ACTION...
Switch the relays of a relay board on a serial port, as the Tervalo window
does, from a shell, a script or a timer.

Actions run in the order given; each sends one command line of three bytes:
  N on, N off        switch relay N (1 to 8) on or off
  all on, all off    switch all relays on or off

Options:
  --port N           the port number, 1 to 255; default: the port stored by
                     Tervalo ("PortS"), else the port that detection proposes
  --settings TEXT    speed,parity,data bits,stop bits; default: the stored
                     settings ("Setari"), else 9600,N,8,1
  --on-line A,B      the first and third bytes of the on line (default 255,1)
  --off-line A,B     the first and third bytes of the off line (default 255,0)
  --list             list the ports that name a device on this machine, with
                     device, /dev/serial/by-id name, kind and the proposed port
  --dry-run          print the lines that would be sent, in hex; open nothing
  -q, --quiet        print nothing when every line was sent
  -h, --help         show this help and exit
  --version          show the version and exit

The stored settings are only read, never written.

Exit status:
  0  every line was written whole
  1  an action failed: its error is shown and nothing further is sent
  2  usage error: nothing is opened

Errors are shown as "tervalo-switch: NUMBER DESCRIPTION" with the numbers of
the Tervalo window; the manual page tervalo-switch(1) lists them.

Examples:
  tervalo-switch 3 on
  tervalo-switch --port 5 1 on 2 on
  tervalo-switch all off
)";

constexpr const char *kProgram = "tervalo-switch";

void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void report(const RuntimeError &error, const QString &hint = {})
{
    print(stderr, QStringLiteral("%1: %2 %3%4\n")
                      .arg(QLatin1String(kProgram))
                      .arg(error.number)
                      .arg(QString::fromStdString(error.description), hint));
}

// What the window's opening and line writing need, answered from the command line: the port and
// settings chosen, failures to standard error, and no indicators to reset.
class ShellPanel : public PortSession::Panel
{
public:
    ShellPanel(std::int16_t port, QString settings)
        : m_port(QString::number(port)), m_settings(std::move(settings))
    {
    }
    QString portNumberText() const override { return m_port; }
    QString settingsText() const override { return m_settings; }
    void showFault(const RuntimeError &error) override { report(error); }
    void resetIndicators() override {}

private:
    QString m_port;
    QString m_settings;
};

int run(const Options &options)
{
    const SystemRoots roots = SystemRoots::fromEnvironment();
    if (options.list) {
        print(stdout, QString::fromStdString(formatList(listPorts(roots))));
        return 0;
    }

    std::vector<LineBytes> lines;
    for (const Action &action : options.actions)
        lines.push_back(lineFor(options, action));
    if (options.dryRun) {
        for (const LineBytes &line : lines)
            print(stdout, hexLine(line) + QLatin1Char('\n'));
        return 0;
    }

    // The store is read only when an option leaves something open, and never written. One that
    // cannot be used is named once, as the window names it, and the defaults carry on.
    std::optional<SettingsStore> store;
    bool storeProblemShown = false;
    const auto stored = [&store, &storeProblemShown](const char *key, const QString &fallback) {
        if (!store)
            store.emplace();
        const QString value = store->read(key, fallback);
        if (const Fault problem = store->problem(); problem && !storeProblemShown) {
            storeProblemShown = true;
            report(*problem);
        }
        return value;
    };

    std::int16_t port = 0;
    QString noPortReason;
    if (options.port) {
        port = static_cast<std::int16_t>(*options.port);
    } else if (const QString text = stored(store::kPortKey, QString()); !text.isNull()) {
        // Read as the window reads its port field.
        const auto number = roundHalfEven<std::int16_t>(leadingNumber(text.toStdString()));
        if (!number) {
            report(overflowError(), QStringLiteral(" (the stored port \"%1\")").arg(text.left(32)));
            return 1;
        }
        port = *number;
        noPortReason = QStringLiteral("the stored port \"%1\" names none").arg(text.left(32));
    } else {
        port = static_cast<std::int16_t>(proposedPort(roots));
        noPortReason = QStringLiteral("none is stored and none was detected");
    }
    if (port == MSComm::kNoPort) {
        report({errc::PortUnusable, QStringLiteral("No port is chosen: %1; give one with --port N "
                                                   "(tervalo-switch --list shows the ports)")
                                        .arg(noPortReason)
                                        .toStdString()});
        return 1;
    }
    const QString settings =
        options.settings ? *options.settings
                         : stored(store::kSettingsKey, QLatin1String(store::kDefaultSettings));

    MSComm comm(PortMap(roots.configDir, roots.devRoot));
    // Every refused step is shown, as the window's opening shows them, and then nothing is
    // opened: a board must not be driven with settings it was not meant to get.
    bool refused = false;
    for (const Fault &fault : {comm.setCommPort(port), comm.setSettings(settings)}) {
        if (fault) {
            report(*fault);
            refused = true;
        }
    }
    if (refused)
        return 1;
    if (const Fault fault = comm.setPortOpen(true)) {
        report(*fault, fault->number == errc::DeviceBusy
                           ? QStringLiteral(" (a Tervalo window keeps its port open once it "
                                            "has switched a relay)")
                           : QString());
        return 1;
    }

    // Every line goes out through the window's own line writing: the first byte that fails ends
    // the line, and a device that went away and came back gets the whole line again, once.
    ShellPanel panel(port, settings);
    PortSession session(comm, panel);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!session.writeLine(lines[i], PortSession::LinePolicy::StopAtFailure, false))
            return 1;
        if (!options.quiet) {
            print(stdout, QStringLiteral("port %1: %2 (%3)\n")
                              .arg(port)
                              .arg(describe(options.actions[i]), hexLine(lines[i])));
        }
    }
    // Every byte is with the system already: closing loses none.
    (void)comm.setPortOpen(false);
    return 0;
}

int start(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    const auto parsed = parseOptions(args);
    if (const auto *usage = std::get_if<UsageError>(&parsed)) {
        print(stderr, QStringLiteral("%1: %2\nTry 'tervalo-switch --help' for more information.\n")
                          .arg(QLatin1String(kProgram), usage->message));
        return 2;
    }
    const Options &options = std::get<Options>(parsed);
    if (options.help) {
        print(stdout, QString::fromUtf8(kHelp));
        return 0;
    }
    if (options.version) {
        print(stdout, QStringLiteral("tervalo-switch %1\n").arg(QLatin1String(TERVALO_VERSION)));
        return 0;
    }

    // The serial port's notifiers want an application object; nothing here needs a display.
    // Qt's own Unix event loop starts faster than the GLib one and serves a port as well.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    return run(options);
}

} // namespace

int main(int argc, char *argv[])
{
#ifdef SIGPIPE
    // A reader that went away (`tervalo-switch 1 on 2 on | true`) must not stop the lines
    // still to be sent; the report is lost, the lines are not.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    int status = 1;
    if (const Fault fault = catchInternalError([&] { status = start(argc, argv); })) {
        report(*fault);
        return 1;
    }
    return status;
}
