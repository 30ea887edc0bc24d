#include "ServerApplication.h"

#include "About.h"
#include "Base.h"
#include "DataModuleDataBase.h"
#include "DataModuleImage.h"
#include "DataModuleServerAction.h"
#include "DataModuleTCPServer.h"
#include "ErrorGuard.h"
#include "IntakeMonitor.h"
#include "IpWatch.h"
#include "LogHandOff.h"
#include "Main.h"
#include "MetricsEndpoint.h"
#include "Net.h"
#include "Platform.h"
#include "StoreStatusLabel.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QLocale>
#include <QStyleFactory>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace ferrow {

namespace {
ServerApplication* g_instance = nullptr;
} // namespace

struct ServerApplication::Impl {
    // The store as connection threads see it: set once it exists, cleared before it goes.
    std::atomic<TDataModuleBase*> store{nullptr};

    std::unique_ptr<TformMain> main;
    std::unique_ptr<TdmActionServer> actions;
    std::unique_ptr<TformSettings> settings;
    std::unique_ptr<TformAbout> about;
    std::unique_ptr<TdmImage> image;
    std::unique_ptr<TdmTCPServer> tcp;
    std::unique_ptr<TformBase> base;
    std::unique_ptr<TDataModuleBase> database;
    // Counted from the listener's sinks, so it is made before the listener and goes after it.
    std::unique_ptr<IntakeMonitor> monitor;
    std::unique_ptr<MetricsEndpoint> metrics;
};

ServerApplication::ServerApplication() : m_impl(std::make_unique<Impl>()) {
    g_instance = this;
    m_terminateHook = [] { QCoreApplication::exit(0); };
}

ServerApplication::~ServerApplication() {
    Impl& d = *m_impl;
    // Connection handlers write to the log and the store: stop them before either goes.
    if (d.tcp) {
        d.tcp->IdIPWatch().setActive(false);
        d.tcp->setActive(false);
    }
    d.metrics.reset();
    if (d.monitor)
        d.monitor->detach();
    d.tcp.reset();
    dmTCPServer = nullptr;
    d.store = nullptr;
    // The store's own shutdown stores what is queued for a bounded time; waiting for it here
    // could hang on a database server that stopped answering.
    d.database.reset();
    DataModuleBase = nullptr;
    if (d.main)
        d.main->allowClose();
    d.base.reset();
    formBase = nullptr;
    d.image.reset();
    dmImage = nullptr;
    d.about.reset();
    formAbout = nullptr;
    d.settings.reset();
    formSettings = nullptr;
    d.actions.reset();
    dmActionServer = nullptr;
    d.main.reset();
    formMain = nullptr;
    m_components.clear();
    if (g_instance == this)
        g_instance = nullptr;
}

ServerApplication* ServerApplication::instance() {
    return g_instance;
}

char ServerApplication::timeSeparatorOf(const QString& timeFormat) {
    for (qsizetype i = 0; i < timeFormat.size(); ++i) {
        const QChar c = timeFormat.at(i);
        if (c != QLatin1Char('h') && c != QLatin1Char('H'))
            continue;
        while (i < timeFormat.size() &&
               (timeFormat.at(i) == QLatin1Char('h') || timeFormat.at(i) == QLatin1Char('H')))
            ++i;
        if (i < timeFormat.size()) {
            const QChar next = timeFormat.at(i);
            if (next.unicode() < 0x80 && !next.isLetterOrNumber() && next != QLatin1Char('\''))
                return char(next.unicode());
        }
        break;
    }
    return ':';
}

void ServerApplication::start() {
    Impl& d = *m_impl;
    Platform::raiseOpenFileLimit();
    QApplication::setQuitOnLastWindowClosed(false);

    d.main = std::make_unique<TformMain>();
    formMain = d.main.get();
    m_components.append(formMain);
    formMain->FormCreate();

    d.actions = std::make_unique<TdmActionServer>();
    dmActionServer = d.actions.get();
    m_components.append(dmActionServer);
    formMain->bindActions(dmActionServer);

    d.settings = std::make_unique<TformSettings>(formMain);
    formSettings = d.settings.get();
    m_components.append(formSettings);
    formSettings->FormCreate();

    d.about = std::make_unique<TformAbout>(formMain);
    formAbout = d.about.get();
    m_components.append(formAbout);
    formAbout->FormCreate();

    d.image = std::make_unique<TdmImage>();
    dmImage = d.image.get();
    m_components.append(dmImage);

    LogHandOff* log = formMain->logHandOff();
    const std::string journalFolder = Platform::currentDirectory() + Platform::separator() + "Journal";
    d.monitor = std::make_unique<IntakeMonitor>(journalFolder);
    d.monitor->setHoldLimit(std::chrono::seconds(m_options.healthMaxHold));
    d.tcp = std::make_unique<TdmTCPServer>(
        [log, monitor = d.monitor.get()](std::string line) {
            log->post(QString::fromStdString(line));
            monitor->recordLogged();
        },
        [&store = d.store] {
            const TDataModuleBase* s = store.load();
            return s && s->journals();
        },
        [&store = d.store, monitor = d.monitor.get()](RecordValues values, Receipt receipt) {
            if (TDataModuleBase* s = store.load()) {
                monitor->recordHanded();
                s->submitRecord(std::move(values), std::move(receipt));
            } else {
                monitor->recordWithoutStore();
            }
        });
    dmTCPServer = d.tcp.get();
    dmTCPServer->setTimeSeparator(timeSeparatorOf(QLocale::system().timeFormat(QLocale::ShortFormat)));
    const auto startListening = [] {
        guarded(formMain, [] {
            const std::string status = dmTCPServer->DataModuleCreate(
                formSettings->edtIp->text().toStdString(), formSettings->edtPort->text().toStdString());
            formMain->setStatusText(QString::fromStdString(status));
        });
    };
    // Started at once, a record that comes before the store exists is logged and not stored.
    // With --connect the operator asked for every record to be stored, and nobody may be at the
    // screen to notice one that was not: the listener starts once the store journals.
    if (!m_options.connect)
        startListening();

    // The window, its log and its status line are complete here; what is still to come, the
    // database dialog and the store, shows nothing on screen. Painting now shows the operator the
    // window without waiting for them.
    // Where the window system has not exposed the window yet, this paints nothing and the event
    // loop paints it later, as it always did.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    d.base = std::make_unique<TformBase>(formMain);
    formBase = d.base.get();
    m_components.append(formBase);
    formBase->FormCreate();

    d.database = std::make_unique<TDataModuleBase>();
    DataModuleBase = d.database.get();
    try {
        DataModuleBase->setShortDateFormat(QLocale::system().dateFormat(QLocale::ShortFormat).toStdString());
    } catch (const std::invalid_argument&) {
        // A locale whose short date the store cannot read (month names, for one) keeps the
        // store's own "dd.MM.yyyy", the form Ferrow clients send.
    }
    // Records wait on disk beside Settings.ini until the database holds them.
    DataModuleBase->openJournal(journalFolder);
    // Taken back onto the journal before any connect, since the journal is what stores them: at
    // once with --connect, at the operator's "Применить" without it, each as a record left by an
    // earlier run. Under --connect they go ahead of the listener's first record. Told in the log
    // and not in a box: the option is for starts nobody may be watching, and a failure leaves the
    // records set aside for the menu command.
    if (m_options.retrySetAside) {
        try {
            log->post(QStringLiteral("Отложенные записи снова в очереди: %1")
                               .arg(DataModuleBase->retrySetAside()));
        } catch (const std::exception& error) {
            log->post(QStringLiteral("Отложенные записи не повторены: %1")
                               .arg(QString::fromStdString(error.what())));
        }
    }
    formMain->labStore->setSource([] { return DataModuleBase->status(); });
    d.monitor->attach(dmTCPServer, DataModuleBase);
    d.store = DataModuleBase;

    // Nobody may be at the screen: the store connects with the dialog's three fields and libpq's
    // own credentials, shows no message box and keeps trying while the server is not there.
    if (m_options.connect) {
        DataModuleBase->connectWhenReachable(formMain->FNameDataBase.toStdString(),
                                             formMain->FAddressBase.toStdString(),
                                             formMain->FPortBase.toStdString());
        startListening();
    }
    if (m_options.metrics) {
        IntakeMonitor* monitor = d.monitor.get();
        d.metrics = std::make_unique<MetricsEndpoint>(
            *m_options.metrics, [monitor] { return metricsText(monitor->snapshot()); },
            [monitor] { return monitor->healthProblem(); });
    }
}

std::uint16_t ServerApplication::metricsPort() const {
    return m_impl->metrics ? m_impl->metrics->port() : 0;
}

void ServerApplication::terminate() {
    m_terminated = true;
    if (formMain)
        formMain->allowClose();
    if (m_terminateHook)
        m_terminateHook();
}

int runServer(const StartOptions& options) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    ServerApplication application;
    application.setStartOptions(options);
    try {
        application.start();
    } catch (const std::runtime_error& error) {
        // Only what the command line asked for fails here (a metrics address that cannot be
        // bound): the operator asked for it at start, so the start fails.
        std::fprintf(stderr, "FerrowServer: %s\n", error.what());
        return 69;
    }
    // Start-up paints the window before it is done, and the exit command may already have run
    // in that turn; its request to leave an event loop that was not running yet would be lost.
    if (application.terminated())
        return 0;
    return QApplication::exec();
}

} // namespace ferrow
