// The application object: owns every component, runs the start-up steps in their fixed
// order, and ends the process in an orderly way: exit functions, then the components' stops.
#pragma once

#include "app/backend_reactions.hpp"
#include "app/client_db.hpp"
#include "app/file_system.hpp"
#include "app/options.hpp"
#include "app/tray_status.hpp"
#include "backend/backend.hpp"
#include "base/chan.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/sync.hpp"
#include "base/version.hpp"
#include "base/task_group.hpp"
#include "control/ctrl_args.hpp"
#include "model/backevent.hpp"
#include "model/client_config.hpp"
#include "model/frontevent.hpp"
#include "model/proxy_domains.hpp"
#include "sysproxy/helper_tool.hpp"
#include "sysproxy/system_proxy.hpp"
#include "tray/systray.hpp"
#include "tray/tray_gui.hpp"
#include "upkeep/reporter.hpp"
#include "updater/updater.hpp"
#include "webui/web_ui.hpp"

#include <boost/asio/signal_set.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace mv {

inline constexpr const char* kAppName = "moravel2";

// How long the components' stops may take at exit before the process ends without them.
inline constexpr Duration kStopLimit = std::chrono::seconds(3);

// The client's own time limits and periods; tests shorten them.
struct ClientTimes {
  Duration stopLimit = kStopLimit;
  UpdateSchedule update;
  FasterTransportOptions fasterTransport;  // the backend's tries to leave meek
};

class mvClient {
 public:
  using ExitFunc = std::function<awaitable<void>()>;
  using ExitReason = std::optional<Error>;

  // `loop` runs on a thread of its own; `archive` is the resource archive's bytes, kept
  // alive by the caller for the life of the process.
  mvClient(Loop& loop, clientOptions options, std::span<const std::byte> archive,
           UpdateSchedule updateSchedule = {}, FasterTransportOptions fasterTransport = {});

  // The main routine: init(), then the running steps; returns the exit status once the
  // exit reason has arrived and the exit functions have run.
  int _main();
  // Stops every component the client started and waits until their tasks have ended (the
  // backend, the updater, the reporter, the signal watcher). Loop thread.
  awaitable<void> stopComponents();
  // Builds the components in their fixed order; stops at the first error.
  Result<void> init();

  // Ends the process: runs every pending exit function once, then hands `reason` to the
  // main routine. Loop thread.
  awaitable<void> exit(ExitReason reason);
  // The same from any other thread (the tray's).
  void ExitFromThread(ExitReason reason);
  // The tray's native loop ended.
  void _exit();
  // Waits while 10 are pending. Loop thread.
  awaitable<void> addExitFunc(ExitFunc f);
  // Watches hang-up, interrupt, terminate and quit; the last three end the process.
  void handleSignals();
  // The blocked-domain set, or nothing when the list cannot be read.
  std::optional<DomainSet> loadProxyDomains();
  // Usage events: the launch, and the result of one proxy attempt. Loop thread.
  awaitable<void> reportLaunch();
  awaitable<void> reportProxyConnection(std::string label, std::int64_t latency);

  // The reactions to the backend's events (backend_reactions.hpp): listening, and the
  // handlers the listeners call. Loop thread.
  void observeBackendState();
  void observeProxyConnResult();
  awaitable<void> backendStateChange(State o, State n);
  awaitable<void> backendProxyConnReport(ProxyInfo pxy, ProxyConnResult res, int latency);

  // Queries and orders of the web UI, answered from the database, the control server and
  // the backend arguments; nothing is cached. Loop thread.
  bool isUser() const;
  // The stored device, else a newly registered (and stored) one.
  awaitable<Result<RegDevice>> getDevice();
  // Remaining credit in seconds, or -1 when it cannot be had.
  awaitable<std::int64_t> getExpiration();
  clientSettings getSettings() const;
  // Stop, then Start with the backend arguments; nothing before the main routine's first
  // start (see startedBackend).
  awaitable<void> reconnect();
  // reconnect() in a task of the client's, without waiting for it; the stop at exit ends it.
  // Loop thread.
  void reconnectInBackground();

  const clientOptions options;
  // The two event buses, made with the client and closed when it exits: every component
  // that publishes or listens is handed the one it uses.
  BackEvents backEvents;
  FrontEvents frontEvents;
  FileSystem res;
  std::unique_ptr<ClientDB> cdb;
  clientConfig config;
  CtrlArgs ctrlArgs;
  std::unique_ptr<Updater> updater;
  std::shared_ptr<Reporter> reporter;
  BackendArgs backendArgs;
  // Made by the main routine once the start-up steps are done. Written on the loop thread,
  // like `tray`, since the web UI, which already serves then, reads both there.
  std::unique_ptr<Backend> backend;
  std::unique_ptr<webUI> web;
  // The tray's status steps, which the backend's reactions take; null in headless mode.
  TrayStatus* trayStatus = nullptr;
  std::unique_ptr<TrayStatus> trayStatusOfTray;  // over `tray`, when there is one
  // The system-proxy helper and the switch over it, made with the client.
  std::unique_ptr<HelperTool> helperTool;
  std::unique_ptr<SystemProxy> sysproxy;
  // The tray layer running the native loop (set by the entry in tray mode, before _main) and
  // the tray controller built on it; both absent when headless.
  tray::Systray* systray = nullptr;
  std::unique_ptr<tray::TrayGUI> tray;

  // The backend as the web UI reaches it: null until the main routine starts it the first
  // time, and again once the components stop. A restart or a switch asked for earlier
  // would start it before its events are listened to (and the main routine's own start
  // would then be refused); the first start reads the stored user and switch anyway.
  // Loop thread.
  Backend* startedBackend() const { return started_; }

  // What the tray's menu clicks do (front event listeners, on that loop's task).
  awaitable<void> traySettings();
  awaitable<void> trayQuit();
  awaitable<void> trayConnect();
  awaitable<void> trayDisconnect();

 private:
  Result<void> initRes();
  Result<void> initCDB();
  Result<void> initI18N();
  Result<void> initConfig();
  Result<void> initCtrlArgs();
  Result<void> initBackendArgs();
  Result<void> initWebUI();
  Result<void> initUpdater();
  Result<void> initReporter();
  Result<void> initTrayGUI();
  Result<DomainSet> loadEmbeddedProxyDomains();
  int waitForExit();
  awaitable<void> watchSignals();
  // Makes the reactions' component, before anything is observed. Loop thread.
  void makeBackendReactions();

  struct InitStep {
    const char* name;
    Result<void> (mvClient::*run)();
  };
  static const InitStep kInitSteps[];

  Loop& loop_;
  std::span<const std::byte> archive_;
  UpdateSchedule updateSchedule_;
  FasterTransportOptions fasterTransport_;
  Chan<ExitReason> exitCh;
  Chan<ExitFunc> chExitFuncs;
  WaitGroup exitFuncsRunning_;  // so the process ends only after those taken have finished
  std::unique_ptr<asio::signal_set> signals_;
  TaskGroup tasks_;  // the signal watcher, the updater and the background reconnects
  std::unique_ptr<WebUIClient> webClient_;  // what the web UI asks of this client
  std::unique_ptr<BackendReactions> reactions_;
  Backend* started_ = nullptr;  // see startedBackend
};

// The process entry: parses the command line and runs the client over `archive`; returns
// the exit status (2 for a refused command line, 0 for a help request). Once the client's
// main routine is done, the components are stopped and the loop torn down; a stop that
// takes longer than `times.stopLimit` ends the process at once instead, with the same status.
int ClientMain(int argc, char** argv, std::span<const std::byte> archive, ClientTimes times = {});

}  // namespace mv
