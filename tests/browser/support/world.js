// The world of a browser test: the reference service and the real client as child processes on
// loopback ports chosen by the system, each with a fresh state directory or home. Everything
// started here is stopped when the world closes, and killed if the test process ends first.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run this test through ctest)`);
  return v;
};

// Set by the CTest registration (tests/CMakeLists.txt).
const paths = {
  refservice: () => env('MV_REFSERVICE_BIN'),
  client: () => env('MV_CLIENT_WITH_ARCHIVE_BIN'),
  deployment: () => env('MV_TEST_DEPLOYMENT_DIR'),
  archive: () => env('MV_RESOURCES_TAR'),
  screens: () => env('MV_SCREENS_DIR'),
};

// Children still running; killed if the test process goes away without closing its world.
const live = new Set();
function killAll() {
  for (const child of live) {
    try { child.kill('SIGKILL'); } catch (_) { /* already gone */ }
  }
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => { killAll(); process.exit(128 + os.constants.signals[sig]); });
}

// Polls `check` until it returns something truthy, which it returns; throws `what` after
// `limitMs`. The limits are generous: they bound a hang, they do not time anything.
// `detail()`, when given, adds what the failure message should show (a process's output).
async function waitFor(what, check, limitMs = 30000, detail = () => '') {
  const until = Date.now() + limitMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}\n${detail()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A child process whose output (both streams) is kept for the test to read.
class Proc {
  constructor(argv, options = {}) {
    this.name = path.basename(argv[0]);
    this.output = '';
    this.exited = null;
    this.child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    live.add(this.child);
    const keep = (d) => { this.output += d.toString('utf8'); };
    this.child.stdout.on('data', keep);
    this.child.stderr.on('data', keep);
    this.done = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        live.delete(this.child);
        this.exited = { code, signal };
        resolve(this.exited);
      });
    });
  }

  get pid() { return this.child.pid; }
  alive() { return this.exited === null; }

  // Waits for `re` in the output; fails at once if the process ends first.
  async waitOutput(re, limitMs = 30000) {
    return waitFor(`${re} in the output of ${this.name}`, () => {
      const m = this.output.match(re);
      if (m) return m;
      if (!this.alive()) throw new Error(`${this.name} ended (${JSON.stringify(this.exited)}):\n${this.output}`);
      return null;
    }, limitMs, () => this.output);
  }

  // Whether the process has installed its handler for `signal`, read from /proc.
  catches(signal) {
    try {
      const status = fs.readFileSync(`/proc/${this.pid}/status`, 'utf8');
      const mask = BigInt('0x' + status.match(/^SigCgt:\s*([0-9a-f]+)/m)[1]);
      return ((mask >> BigInt(os.constants.signals[signal] - 1)) & 1n) === 1n;
    } catch (_) {
      return false;
    }
  }

  // SIGTERM, then SIGKILL if it has not ended within `limitMs`.
  async stop(limitMs = 15000) {
    if (!this.alive()) return this.exited;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), limitMs);
    const result = await this.done;
    clearTimeout(timer);
    return result;
  }
}

// The output of `proc` as a failure when it holds a sanitizer's report (the sanitizer build
// runs these tests with instrumented programs), else nothing.
function sanitizerReport(proc) {
  return /ERROR: (Address|Leak)Sanitizer|runtime error:/.test(proc.output)
    ? [`sanitizer report from ${proc.name}:\n${proc.output}`] : [];
}

// A loopback port that was free a moment ago, drawn below the kernel's range of automatic
// ports (32768 and up): one handed out there could be taken again, before the client binds
// it, by any socket bound to port 0 meanwhile (a connection's source port, a web UI).
async function freePort() {
  for (let attempt = 0; attempt < 100; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.on('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free loopback port below 32000');
}

class World {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mv-browser-'));
    this.home = path.join(this.dir, 'home');
    fs.mkdirSync(this.home);
    this.service = null;
    this.client = null;
  }

  // Starts the service (with `serviceArgs` added to its command line) and a client that
  // uses it; `base` is the client's web UI.
  static async start({ serviceArgs = [] } = {}) {
    const w = new World();
    try {
      await w.startService(serviceArgs);
      await w.packClientArchive();
      await w.startClient();
    } catch (e) {
      await w.close();
      throw e;
    }
    return w;
  }

  async startService(extraArgs = []) {
    this.service = new Proc([
      paths.refservice(), '--deployment', paths.deployment(), '--state', path.join(this.dir, 'state'),
      '--front', '127.0.0.1:0', '--front', '127.0.0.1:0', '--origin-listen', '127.0.0.1:0',
      '--origin', '*=origin', ...extraArgs]);
    const ready = (await this.service.waitOutput(/^ready:.*$/m))[0];
    this.fronts = [...ready.matchAll(/front=([0-9.]+:[0-9]+)/g)].map((m) => m[1]);
    this.origin = ready.match(/origin=([0-9.]+:[0-9]+)/)[1];
  }

  // The product's resources with a config.json naming this world's fronts and free local
  // proxy ports.
  async packClientArchive() {
    const root = path.join(this.dir, 'resources');
    fs.mkdirSync(root);
    execFileSync('tar', ['-xf', paths.archive(), '-C', root]);
    this.httpProxy = `127.0.0.1:${await freePort()}`;
    this.socksProxy = `127.0.0.1:${await freePort()}`;
    const meek = this.fronts.map((f) => `https://${f},api.moravel.test`);
    const config = {
      httpAddr: this.httpProxy, socksAddr: this.socksProxy,
      accountCtrlUrl: 'https://api.moravel.test', accountCtrlMeek: meek,
      proxyCtrlUrl: 'https://api.moravel.test', proxyCtrlMeek: meek,
      updateCtrlUrl: 'https://api.moravel.test', updateCtrlMeek: meek,
      trackingID: 'UA-00000000-1',
    };
    fs.writeFileSync(path.join(root, 'config.json'), JSON.stringify(config, null, 2) + '\n');
    // Regular files only, sorted, without "./", as the product's archive holds them.
    const names = execFileSync('find', ['.', '-type', 'f', '-printf', '%P\\n'], { cwd: root, encoding: 'utf8' })
      .split('\n').filter(Boolean).sort();
    const list = path.join(this.dir, 'names');
    fs.writeFileSync(list, names.join('\n') + '\n');
    this.archive = path.join(this.dir, 'client.tar');
    execFileSync('tar', ['--format=ustar', '-cf', this.archive, '-C', root, '-T', list]);
  }

  // Starts the client (again, after stopClient: same home, so the same app-data file) and
  // waits until its start-up is complete and its log names the web UI; `env`: more
  // environment for it.
  async startClient({ env = {} } = {}) {
    const home = this.home;
    this.client = new Proc([paths.client(), this.archive, '-cmd'], {
      env: {
        ...env,
        PATH: process.env.PATH,
        // The language the client starts in until the user picks one.
        LANG: 'en_US.UTF-8',
        HOME: home,
        XDG_DATA_HOME: path.join(home, '.local/share'),
        SSL_CERT_FILE: path.join(paths.deployment(), 'front-ca.crt'),
        ...this.desktopEnv(),
      },
    });
    const m = await this.client.waitOutput(/http:\/\/127\.0\.0\.1:[0-9]+\/[0-9a-z]{32}\//);
    this.base = m[0];
    this.pacUrl = this.base + 'mvx.pac';
    // The signal handler comes last in the start-up, so a stop from now on is an orderly one.
    await waitFor('the client to finish starting', () => {
      if (!this.client.alive()) throw new Error(`client ended:\n${this.client.output}`);
      return this.client.catches('SIGTERM');
    });
    return this.base;
  }

  // A desktop of the world's own: the system proxy the client sets goes to a GSettings
  // keyfile under the world's directory, which a browser given the same variables reads.
  desktopEnv() {
    return {
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      GSETTINGS_BACKEND: 'keyfile',
      XDG_CURRENT_DESKTOP: 'GNOME',
    };
  }

  // A key of org.gnome.system.proxy on that desktop, as gsettings prints it ('auto').
  gsettings(key) {
    return execFileSync('gsettings', ['get', 'org.gnome.system.proxy', key],
      { env: { ...process.env, ...this.desktopEnv() }, encoding: 'utf8' }).trim();
  }

  async stopClient() {
    const result = await this.client.stop();
    const reports = sanitizerReport(this.client);
    if (reports.length) throw new Error(reports.join('\n'));
    if (result.code !== 0) throw new Error(`client ended with ${JSON.stringify(result)}:\n${this.client.output}`);
  }

  // Signs a user up with the service's control API through one of its fronts, as the
  // client's sign-up does, and writes the user record the service answers into the app-data
  // file, so that a client started next starts signed in.
  storeSignedUpUser(username, password) {
    const body = JSON.stringify({ Username: username, Password: password, Referee: '', Device: { Cpu: null, Nic: null } });
    const reply = execFileSync('curl', [
      '-sS', '--fail', '--cacert', path.join(paths.deployment(), 'front-ca.crt'),
      '-H', 'Host: api.moravel.test', '-H', 'Content-Type: application/json',
      '--data-binary', body, `https://${this.fronts[0]}/user/reg`,
    ], { encoding: 'utf8' });
    fs.writeFileSync(path.join(this.home, '.moravel2.conf'), JSON.stringify({ user: JSON.stringify(JSON.parse(reply)) }) + '\n');
  }

  // The client's app-data file as it is now ('' while there is none).
  appData() {
    try {
      return fs.readFileSync(path.join(this.home, '.moravel2.conf'), 'utf8');
    } catch (_) {
      return '';
    }
  }

  // The service's state file as it is now (devices, users, purchases).
  serviceState() {
    return JSON.parse(fs.readFileSync(path.join(this.dir, 'state', 'state.json'), 'utf8'));
  }

  // How many tunnel streams the service logged to `target` ("www.youtube.com:80").
  streamsTo(target) {
    return this.service.output.split(`stream to ${target} `).length - 1;
  }

  // Both processes' output, for a failure message.
  logs() {
    return `--- client ---\n${this.client ? this.client.output : ''}\n--- service ---\n${this.service ? this.service.output : ''}`;
  }

  // Stops both; under the sanitizer build a report from either fails the test that ran them.
  async close() {
    const reports = [];
    for (const p of [this.client, this.service]) {
      if (!p) continue;
      await p.stop();
      reports.push(...sanitizerReport(p));
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (reports.length) throw new Error(reports.join('\n'));
  }
}

module.exports = { World, waitFor, paths };
