// The host lane's fixtures: throwaway machines (a HOME and a store each), projects, the shared
// remote, the mock model API, and the host CLI run against it with no network beyond loopback.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const zib = process.env.HOST_LANE_ZIB ?? join(here, '../../build/dev/src/zib');
export const claude = process.env.HOST_LANE_CLAUDE ?? join(here, 'node_modules/.bin/claude');
// The project both machines work on: its agent is named after the origin URL's path.
export const origin = 'git@git.example.invalid:acme/app.git';
export const agent = 'acme-app';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until check() returns something truthy, and returns it; fails past the deadline, saying
// what it waited for. Background steps (a detached checkpoint, a round) are waited for this way.
export async function waitFor(what, check, seconds = 30) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up after ${seconds} s waiting for ${what}`);
    await sleep(100);
  }
}

// A pattern that matches the text as it is.
export function literal(text) {
  return new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
}

export function sh(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

// Runs a program; returns its status and output. Nothing here goes through a shell.
export function run(program, args, { cwd, env, input, timeout = 120_000 } = {}) {
  const result = spawnSync(program, args, { cwd, env, input: input ?? '', encoding: 'utf8', timeout });
  if (result.error) throw result.error;
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

export function git(args, options = {}) {
  const result = run('git', args, options);
  if (result.status !== 0) throw new Error(`git ${args.join(' ')}: ${result.stderr.trim()}`);
  return result.stdout.trim();
}

export function gitMaybe(args, options = {}) {
  const result = run('git', args, options);
  return result.status === 0 ? result.stdout.trim() : null;
}

// A scratch folder for one test, gone after it unless HOST_LANE_KEEP is set.
// Whether a process still works below `root`: the detached work a hook started (a checkpoint, a
// round) runs on after the session, in the project or the store, both below the row's folder.
function busyBelow(root) {
  for (const pid of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(pid)) continue;
    try {
      const cwd = readlinkSync(`/proc/${pid}/cwd`);
      if (cwd === root || cwd.startsWith(root + '/')) return true;
    } catch {
      // gone meanwhile, or not ours to look at
    }
  }
  return false;
}

export function scratch(t, name) {
  const root = mkdtempSync(join(process.env.HOST_LANE_TMP ?? tmpdir(), `host-${name}-`));
  t.after(async () => {
    if (process.env.HOST_LANE_KEEP) return;
    // Removed once the hooks' detached work is done with it, never under its feet.
    const until = Date.now() + 60000;
    while (busyBelow(root) && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    } catch (e) {
      // A leftover folder fails no row, and must not keep the row's other clean-ups (the mock's
      // stop) from running.
      console.error(`host lane: ${root} left behind: ${e.message}`);
    }
  });
  return root;
}

// One machine: its HOME (where the host keeps ~/.claude), its store (DWX_HOME) and its TMPDIR.
export function machine(root, name) {
  const m = { name, root: join(root, name), home: join(root, name, 'home'), store: join(root, name, 'store') };
  m.tmp = join(m.root, 'tmp');
  for (const d of [m.home, m.store, m.tmp]) mkdirSync(d, { recursive: true });
  m.env = {
    PATH: process.env.PATH,
    HOME: m.home,
    DWX_HOME: m.store,
    TMPDIR: m.tmp,
    LANG: 'C.UTF-8',
    GIT_CONFIG_NOSYSTEM: '1',
  };
  m.zib = (args, options = {}) => run(zib, args, { env: { ...m.env, ...options.env }, cwd: options.cwd ?? m.root, input: options.input });
  m.settingsPath = join(m.home, '.claude', 'settings.json');
  m.settings = () => JSON.parse(readFileSync(m.settingsPath, 'utf8'));
  m.writeSettings = (settings) => {
    mkdirSync(dirname(m.settingsPath), { recursive: true });
    writeFileSync(m.settingsPath, `${JSON.stringify(settings, null, 2)}\n`);
  };
  m.syncLog = () => {
    const log = join(m.store, 'logs', 'sync.log');
    return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter((line) => line !== '') : [];
  };
  return m;
}

// The project folder on a machine: a git repository whose origin is the shared project URL.
export function project(m, name = 'app', url = origin) {
  const dir = join(m.root, 'work', name);
  mkdirSync(dir, { recursive: true });
  git(['init', '-q', '-b', 'main', dir]);
  git(['-C', dir, 'remote', 'add', 'origin', url]);
  git(['-C', dir, '-c', 'user.name=Lane', '-c', 'user.email=lane@example.invalid', 'commit', '-q', '--allow-empty', '-m', 'start']);
  return dir;
}

export function bareRemote(root, name = 'remote.git') {
  const dir = join(root, name);
  git(['init', '-q', '--bare', dir]);
  return dir;
}

export function syncOn(m, remote) {
  const r = m.zib(['sync', 'enable', '--remote', remote]);
  if (r.status !== 0) throw new Error(`zib sync enable: ${r.stderr.trim()}`);
}

export function worktreeOf(m, id = agent) {
  const r = m.zib(['worktree', '--agent', id]);
  if (r.status !== 0) throw new Error(`zib worktree: ${r.stderr.trim()}`);
  return r.stdout.trim();
}

// A hook entry as the host reads it.
export function hookEntry(command) {
  return { hooks: [{ type: 'command', command }] };
}

// A shell script file for a hand-written hook.
export function script(path, body) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
  return path;
}

// The mock model API (mock-api.mjs), in a folder of its own, ended when the test ends.
export async function startMock(t, dir, { script: replies = [], watch = [] } = {}) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'script.json'), JSON.stringify(replies));
  writeFileSync(join(dir, 'watch.json'), JSON.stringify(watch));
  const child = spawn(process.execPath, [join(here, 'mock-api.mjs'), dir], { stdio: ['ignore', 'inherit', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    child.kill('SIGTERM');
    await exited;
  });
  const port = await waitFor('the mock API to listen', () => existsSync(join(dir, 'port')) && readFileSync(join(dir, 'port'), 'utf8'), 15);
  const requests = () => {
    const log = join(dir, 'requests.jsonl');
    if (!existsSync(log)) return [];
    return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  };
  return { port: Number(port), dir, requests, main: () => requests().filter((r) => r.kind === 'main') };
}

// Runs `claude -p PROMPT ...` on a machine, in a project folder, against the mock.
export function host(m, mock, cwd, prompt, args = []) {
  const env = {
    ...m.env,
    DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_TELEMETRY: '1',
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${mock.port}`,
    ANTHROPIC_API_KEY: 'sk-ant-host-lane-dummy',
  };
  return run(claude, ['-p', prompt, ...args], { cwd, env, timeout: 180_000 });
}

// The lines of `--output-format stream-json --verbose` output.
export function streamLines(stdout) {
  return stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
}

// The systemMessages the host showed in -p mode with `--output-format stream-json --verbose`, as
// "<HookEvent>: <message>". A UserPromptSubmit hook's shows as a line
// {"type":"system","subtype":"informational","content":"UserPromptSubmit says: <message>"}; a
// SessionStart hook's gets no line of its own (nor a word on stderr): it is seen only in that
// hook's {"type":"system","subtype":"hook_response","stdout":"..."} line.
export function systemMessages(stdout) {
  const shown = [];
  for (const line of streamLines(stdout)) {
    if (line.type !== 'system') continue;
    const said = line.subtype === 'informational' && /^(\w+) says: ([\s\S]*)$/.exec(line.content ?? '');
    if (said) shown.push(`${said[1]}: ${said[2]}`);
    if (line.subtype === 'hook_response' && line.hook_event === 'SessionStart') {
      let output = null;
      try {
        output = JSON.parse(line.stdout);
      } catch {
        continue;
      }
      if (typeof output?.systemMessage === 'string') shown.push(`SessionStart: ${output.systemMessage}`);
    }
  }
  return shown;
}

// Every text the model was given in one request: system prompt and messages.
export function requestText(request) {
  const texts = [];
  const walk = (node) => {
    if (typeof node === 'string') texts.push(node);
    else if (Array.isArray(node)) node.forEach(walk);
    else if (node && typeof node === 'object') {
      if (typeof node.text === 'string') texts.push(node.text);
      if (node.content !== undefined) walk(node.content);
    }
  };
  walk(request.body?.system ?? []);
  walk(request.body?.messages ?? []);
  return texts.join('\n');
}

