#include "app/mv_client.hpp"

#include "app/exit_watchdog.hpp"
#include "app/i18n.hpp"
#include "app/web_ui_client_impl.hpp"
#include "base/log.hpp"
#include "platform/display.hpp"
#include "platform/executable_path.hpp"
#include "platform/file_limit.hpp"
#include "platform/persist_file.hpp"
#include "platform/signals.hpp"
#include "proto/proxy_args.hpp"
#include "proto/utils.hpp"
#include "tray/install.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace mv {

const mvClient::InitStep mvClient::kInitSteps[] = {
    {"initRes", &mvClient::initRes},
    {"initCDB", &mvClient::initCDB},
    {"initI18N", &mvClient::initI18N},
    {"initConfig", &mvClient::initConfig},
    {"initCtrlArgs", &mvClient::initCtrlArgs},
    {"initBackendArgs", &mvClient::initBackendArgs},
    {"initWebUI", &mvClient::initWebUI},
    {"initUpdater", &mvClient::initUpdater},
    {"initReporter", &mvClient::initReporter},
    {"initTrayGUI", &mvClient::initTrayGUI},
};

mvClient::mvClient(Loop& loop, clientOptions opts, std::span<const std::byte> archive,
                   UpdateSchedule updateSchedule, FasterTransportOptions fasterTransport)
    : options(opts),
      backEvents(loop.executor()),
      frontEvents(loop.executor()),
      loop_(loop),
      archive_(archive),
      updateSchedule_(updateSchedule),
      fasterTransport_(fasterTransport),
      exitCh(loop.executor(), 1),
      chExitFuncs(loop.executor(), 10),
      exitFuncsRunning_(loop.executor()),
      tasks_(loop.executor()) {
  helperTool = std::make_unique<HelperTool>(loop.executor(), [this](std::string_view name) -> Result<std::string> {
    auto data = res.Get(name);
    if (!data) return Fail(data.error());
    return std::string(data->str());
  });
  sysproxy = std::make_unique<SystemProxy>(loop.executor(), *helperTool, [] { return i18n::T("I_PAC_SETUP"); });
}

Result<void> mvClient::init() {
  for (const auto& step : kInitSteps) {
    if (auto r = (this->*step.run)(); !r) return r;
  }
  return {};
}

Result<void> mvClient::initRes() {
  auto fs = FileSystem::New(archive_);
  if (!fs) return Fail(fs.error());
  res = std::move(*fs);
  return {};
}

Result<void> mvClient::initCDB() {
  auto db = NewClientDB(kAppName);
  if (!db) return Fail(db.error());
  cdb = std::make_unique<ClientDB>(std::move(*db));
  return {};
}

Result<void> mvClient::initI18N() {
  i18n::localeReader = [this](const std::string& fileName) -> Result<std::string> {
    auto data = res.Get(Sprintf("locale/%s", fileName));
    if (!data) return Fail(data.error());
    return std::string(data->str());
  };
  auto stored = cdb->GetLocale();
  if (!stored || !i18n::SetLocale(*stored)) {
    if (auto r = i18n::UseOSLocale(); !r) {
      Log("i18n.UseOSLocale fail: %s", r.error());
      return r;
    }
  }
  // Later starts use this locale whatever the system's becomes.
  if (auto locale = i18n::currentLocale(); locale != stored) cdb->SetLocale(locale);
  return {};
}

Result<void> mvClient::initConfig() {
  auto data = res.Get("config.json");
  if (!data) return Fail(data.error());
  auto cfg = DecodeClientConfig(data->str());
  if (!cfg) return Fail(cfg.error());
  config = std::move(*cfg);
  return {};
}

Result<void> mvClient::initCtrlArgs() {
  auto args = NewCtrlArgs(config);
  if (!args) return Fail(args.error());
  ctrlArgs = std::move(*args);
  return {};
}

Result<void> mvClient::initBackendArgs() {
  auto pem = res.Get("certs/root.crt");
  if (!pem) return Fail(pem.error());
  auto roots = NewProxyExtraArg(std::string(pem->str()));
  if (!roots) return Fail(roots.error());
  BackendArgs args;
  args.HttpAddr = config.HttpAddr;
  args.SocksAddr = config.SocksAddr;
  args.Cdb = cdb.get();
  args.ProxyCaCerts = roots->CaCerts;
  args.ProxyCaCertsBytes = roots->CaCertsBytes;
  args.Ctrl = ctrlArgs;
  if (auto domains = loadProxyDomains()) {
    args.ProxyDomains = std::make_shared<const DomainSet>(std::move(*domains));
  }
  backendArgs = std::move(args);
  return {};
}

Result<void> mvClient::initWebUI() {
  // The web UI is how the user reaches the client: without it the client ends.
  loop_.RunSync([this]() -> awaitable<void> {
    co_await frontEvents.ListenOn_WEBUI_ERROR([this](Error err) -> awaitable<void> { co_await exit(err); });
  });
  webClient_ = std::make_unique<ClientWebUIClient>(*this);
  web = std::make_unique<webUI>(loop_.executor(), *webClient_, frontEvents);
  auto started = loop_.RunSync([this]() -> awaitable<Result<void>> { co_return web->start(backendArgs.HttpAddr); });
  if (!started) return started;
  Log("web UI at %s", web->base() + "payment/purchase");
  return {};
}

Result<void> mvClient::initUpdater() {
  // Without the service's key no update could ever be trusted: the client does not start.
  auto pem = res.Get("certs/public.pem");
  if (!pem) return Fail(pem.error());
  auto key = LoadRsaPulicbKeyByData(pem->str());
  if (!key) return Fail(key.error());
  auto self = platform::ExecutablePath();
  if (!self) return Fail(self.error());
  updater = std::make_unique<Updater>(loop_.executor(), kClientVersion, std::move(*key),
                                      ctrlArgs.UpdateCtrlUrl, ctrlArgs.UpdateCtrlRT,
                                      std::move(*self), updateSchedule_);
  return {};
}

Result<void> mvClient::initReporter() {
  reporter = NewReporter(loop_.executor(), cdb->ClientID(), config.TrackingID, kAppName,
                         kClientVersion);
  return {};
}

awaitable<void> mvClient::reportLaunch() {
  std::string category = "client", action = "launch", label = PlatformLabel();
  Log("[event] launch %s", label);
  co_await reporter->Event(std::move(category), std::move(action), std::move(label), 0);
}

awaitable<void> mvClient::reportProxyConnection(std::string label, std::int64_t latency) {
  std::string category = "client", action = "conn";
  co_await reporter->Event(std::move(category), std::move(action), std::move(label), latency);
}

Result<DomainSet> mvClient::loadEmbeddedProxyDomains() {
  auto data = res.Get("data/domains.txt");
  if (!data) {
    Log("fail to load embedded domains: %s", data.error());
    return Fail(data.error());
  }
  return ParseProxyDomains(data->str());
}

std::optional<DomainSet> mvClient::loadProxyDomains() {
  auto set = loadEmbeddedProxyDomains();
  if (!set) {
    Log("fail to load embedded domains: %s", set.error());
    return std::nullopt;
  }
  return std::move(*set);
}

awaitable<void> mvClient::addExitFunc(ExitFunc f) { co_await chExitFuncs.Send(std::move(f)); }

awaitable<void> mvClient::exit(ExitReason reason) {
  while (auto f = chExitFuncs.TryRecv()) {
    Log("calling exit func");
    exitFuncsRunning_.Add();
    try {
      co_await (*f)();
    } catch (const std::exception& e) {
      // One failing exit function must not keep the others (proxy removal) from running.
      Log("exit func failed: %s", std::string(e.what()));
    }
    exitFuncsRunning_.Done();
  }
  Log("no exit func remaining, exit now");
  Log("exit with error: %s", reason ? reason->message : std::string("<nil>"));
  exitCh.TrySend(reason);  // a second caller finds the reason already given
}

void mvClient::ExitFromThread(ExitReason reason) {
  loop_.RunSync([this, reason]() { return exit(reason); });
}

void mvClient::_exit() { ExitFromThread(Error::Other("exit from systray")); }

void mvClient::handleSignals() {
  loop_.RunSync([this]() -> awaitable<void> {
    signals_ = std::make_unique<asio::signal_set>(loop_.executor());
    platform::AddExitSignals(*signals_);
    tasks_.Spawn([this]() { return watchSignals(); });
    co_return;
  });
}

awaitable<void> mvClient::watchSignals() {
  for (;;) {
    auto [ec, signo] = co_await signals_->async_wait(use_tuple);
    if (ec) co_return;
    // A hang-up does nothing, but the watcher stays: with the default effects turned off,
    // ending here would leave a later terminate or interrupt ignored for good.
    if (platform::IsHangup(signo)) continue;
    Log("got signal \"%s\", exiting...", platform::SignalName(signo));
    co_await exit(std::nullopt);
    co_return;
  }
}

int mvClient::waitForExit() {
  loop_.RunSync([this]() -> awaitable<void> {
    co_await exitCh.Recv();
    co_await exitFuncsRunning_.Wait();
  });
  return 0;
}

namespace {

// Every proxied connection holds descriptors: with the usual soft limit of 1024 a busy
// browser would run the proxies out of them.
void raiseFileLimit() {
  auto lim = platform::RaiseOpenFileLimit();
  if (!lim) Log("cannot raise the open file limit: %s", lim.error());
  else if (lim->now != lim->before) Log("open file limit raised from %d to %d", lim->before, lim->now);
  else Log("open file limit: %d", lim->now);
}

}  // namespace

int mvClient::_main() {
  Log("Moravel %s starting%s", kClientVersion, options.cmd ? " (command line)" : "");
  raiseFileLimit();
  if (auto r = init(); !r) {
    Log("client init error: %s", r.error());
    return 1;
  }
  // A setting left by a run that ended without removing it goes before this run makes its own.
  // The web UI serves meanwhile: what it asks of the backend waits for the first start
  // (startedBackend).
  loop_.RunSync([this]() { return sysproxy->ClearStalePAC(web->pacUrl()); });
  loop_.RunSync([this]() -> awaitable<void> {
    BackendOptions backendOptions;
    backendOptions.fasterTransport = fasterTransport_;
    backend = std::make_unique<Backend>(loop_.executor(), backEvents, backendOptions);
    co_return;
  });
  if (tray) {
    loop_.RunSync([this]() -> awaitable<void> {
      co_await addExitFunc([this]() -> awaitable<void> {
        systray->Quit();
        co_return;
      });
      tray->Start();
    });
    trayStatusOfTray = MakeTrayStatus(*tray);
    trayStatus = trayStatusOfTray.get();
  }
  loop_.RunSync([this]() -> awaitable<void> {
    makeBackendReactions();
    co_return;
  });
  observeBackendState();
  observeProxyConnResult();
  loop_.RunSync([this]() { return reportLaunch(); });
  // The outcome arrives as state events, which are listened to now: the web UI may restart
  // and switch the backend from here on.
  loop_.RunSync([this]() -> awaitable<void> {
    started_ = backend.get();
    (void)co_await backend->Start(backendArgs);
  });
  loop_.RunSync([this]() -> awaitable<void> {
    tasks_.Spawn([this]() { return updater->Run(); });
    co_return;
  });
  handleSignals();
  loop_.RunSync([this]() {
    return addExitFunc([this]() -> awaitable<void> { co_await sysproxy->CloseAndUnsetPAC(web->pacUrl()); });
  });
  return waitForExit();
}

awaitable<void> mvClient::stopComponents() {
  started_ = nullptr;  // the web UI, which stops last, switches nothing on the way out
  if (signals_) signals_->cancel();
  // A check or download under way is cut short with the updater's task; a swap in progress
  // runs to its end first.
  if (updater) co_await updater->Stop();
  co_await tasks_.CancelAndWait();
  if (reactions_) co_await reactions_->Close();  // before the tray they show in
  if (tray) co_await tray->Stop();
  if (backend) co_await backend->Stop();
  if (web) co_await web->Stop();
  if (reporter) co_await reporter->Close();
  // The buses last: the components above publish until they have stopped.
  co_await frontEvents.Close();
  co_await backEvents.Close();
  Log("components stopped");
}

namespace {

Result<std::string> installTrayLibrary(const FileSystem& archive) {
  auto entry = archive.Get(tray::kNativeLibraryEntry);
  Result<std::string_view> bytes = entry ? Result<std::string_view>(entry->str()) : Fail(entry.error());
  auto dataDir = platform::UserDataDir();
  if (!dataDir) return Fail(dataDir.error());
  return tray::InstallNativeLibrary(bytes, *dataDir);
}


}  // namespace

int ClientMain(int argc, char** argv, std::span<const std::byte> archive, ClientTimes times) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "moravel";
  auto parsed = parseOptions(args, program);
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitStatus;
  }

  // The native tray library goes to disk at every start, headless too. An archive that cannot
  // be read at all is left to the start-up, which reports it.
  std::string trayLibrary;
  if (auto archiveFs = FileSystem::New(archive)) {
    auto installed = installTrayLibrary(*archiveFs);
    if (!installed) {
      Log("%s", installed.error());
      return 1;
    }
    trayLibrary = std::move(*installed);
  }

  auto loop = std::make_unique<Loop>();
  loop->Start();
  std::unique_ptr<tray::Systray> systray;
  auto client = std::make_unique<mvClient>(*loop, *parsed.options, archive, times.update,
                                           times.fasterTransport);
  bool headless = client->options.cmd;
  if (!headless && !platform::HasDisplay()) {
    Log("no display to show the tray icon on, running without it");
    headless = true;
  }
  int status = 0;
  if (!headless) {
    // The native loop takes the main thread; the main routine runs once the icon is there,
    // and the tray goes when it returns, whatever ended it.
    systray = std::make_unique<tray::Systray>(loop->executor(), trayLibrary);
    client->systray = systray.get();
    // No library when the archive could not be read: the start-up will say why.
    const bool shown = !trayLibrary.empty() && systray->Run(
        [&] {
          status = client->_main();
          systray->Quit();
        },
        [&] { client->_exit(); });
    if (!shown) {
      Log("tray icon could not be shown, running without it");
      client->systray = nullptr;
      headless = true;
    }
  }
  if (headless) status = client->_main();

  {
    ExitWatchdog watchdog(times.stopLimit, status);
    loop->RunSync([&client]() { return client->stopComponents(); });
    // Saves still pending in the app-data writer would die with the process.
    if (client->cdb) client->cdb->Flush();
    // Every component has ended its tasks: what the loop still holds is dropped with it,
    // the client first, while the loop's objects still exist.
    loop->Stop();
    client.reset();
    systray.reset();
    loop.reset();
  }
  std::fflush(nullptr);
  return status;
}

}  // namespace mv
