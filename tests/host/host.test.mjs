// The host lane: zib driven by the real host CLI (pinned in package.json), whose model API is the
// loopback mock. Each row is a whole session or several: `claude -p` as a person would run it.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  agent,
  bareRemote,
  git,
  gitMaybe,
  hookEntry,
  literal,
  host,
  machine,
  project,
  requestText,
  run,
  scratch,
  script,
  sh,
  startMock,
  syncOn,
  systemMessages,
  waitFor,
  worktreeOf,
  zib,
} from './lane.mjs';

// Whether the model was given the text in that request (the request itself is too long to show).
function assertNames(request, text) {
  assert.ok(requestText(request).includes(text), `the model request #${request.seq} does not hold: ${text}`);
}

const editArgs = (worktree) => ['--permission-mode', 'acceptEdits', '--add-dir', worktree];
const writeNote = (file, content) => ({ tool: 'Write', input: { file_path: file, content } });
const note = 'notes/lane.md';
const noteText = 'The host lane wrote this note.\n';

// The branch tip's message and whether it holds the note, once the detached checkpoint is done.
function committedNote(worktree) {
  const listed = gitMaybe(['-C', worktree, 'ls-tree', '--name-only', 'HEAD', note]);
  if (listed !== note) return null;
  return git(['-C', worktree, 'log', '-1', '--format=%B', '--', note]);
}

function noteOnRemote(remote) {
  return gitMaybe(['--git-dir', remote, 'show', `a-${agent}:${note}`]);
}

// The session of machine one: the model writes the note into the agent's worktree; the hooks
// commit it and sync it to the remote.
async function firstMachineWrites(t, root, remote, hooks) {
  const m1 = machine(root, 'm1');
  const dir = project(m1);
  syncOn(m1, remote);
  const worktree = worktreeOf(m1);
  hooks(m1, worktree);
  const mock = await startMock(t, join(root, 'mock1'), {
    script: [writeNote(join(worktree, note), noteText), { text: 'Noted.' }],
  });
  const r = host(m1, mock, dir, 'Write the lane note.', editArgs(worktree));
  assert.equal(r.status, 0, r.stderr);
  assert.equal(readFileSync(join(worktree, note), 'utf8'), noteText);
  const message = await waitFor('the note committed', () => committedNote(worktree));
  await waitFor('the note on the remote', () => noteOnRemote(remote));
  return { m1, worktree, message, mock };
}

const rows = [
  // --- The mechanics, proved with today's zib and hand-written hook entries. ---
  {
    name: "a SessionStart hook's additionalContext is in the prompt's first model request",
    async run(t, root) {
      const m = machine(root, 'm1');
      const dir = project(m);
      const marker = join(root, 'agents', 'marker-worktree');
      const hook = script(join(root, 'session-start.sh'), [
        'cat >/dev/null',
        `printf '%s' ${sh(JSON.stringify({ hookSpecificOutput: { hookEventName: 'SessionStart', additionalContext: `Your worktree: ${marker}` } }))}`,
      ].join('\n'));
      m.writeSettings({ hooks: { SessionStart: [hookEntry(hook)] } });
      const mock = await startMock(t, join(root, 'mock'));
      const r = host(m, mock, dir, 'hello');
      assert.equal(r.status, 0, r.stderr);
      const main = mock.main();
      assert.equal(main.length, 1);
      assertNames(main[0], `Your worktree: ${marker}`);
    },
  },
  {
    name: 'a Stop hook running zib checkpoint by hand commits the note the model wrote and syncs it',
    async run(t, root) {
      const remote = bareRemote(root);
      const { message } = await firstMachineWrites(t, root, remote, (m) =>
        m.writeSettings({ hooks: { Stop: [hookEntry(`${sh(zib)} checkpoint --agent ${agent} --trigger pulse`)] } }),
      );
      assert.match(message, /^Trigger: pulse$/m);
    },
  },
  {
    name: "a second machine's SessionStart hook (zib sync-pull by hand) has the note in place before the first request",
    async run(t, root) {
      const remote = bareRemote(root);
      await firstMachineWrites(t, root, remote, (m) =>
        m.writeSettings({ hooks: { Stop: [hookEntry(`${sh(zib)} checkpoint --agent ${agent} --trigger pulse`)] } }),
      );
      const m2 = machine(root, 'm2');
      const dir = project(m2);
      syncOn(m2, remote);
      const worktree = worktreeOf(m2);
      const hook = script(join(root, 'm2-session-start.sh'), [
        'cat >/dev/null',
        `${sh(zib)} sync-pull --agent ${agent} --force >/dev/null 2>&1`,
        `wt=$(${sh(zib)} worktree --agent ${agent})`,
        `printf '{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"Your worktree: %s"}}' "$wt"`,
      ].join('\n'));
      m2.writeSettings({ hooks: { SessionStart: [hookEntry(hook)] } });
      const mock = await startMock(t, join(root, 'mock2'), { watch: [join(worktree, note)] });
      const r = host(m2, mock, dir, 'What do you remember?');
      assert.equal(r.status, 0, r.stderr);
      const [first] = mock.main();
      assert.equal(first.seen[join(worktree, note)], true, 'the note was not there when the model was first asked');
      assertNames(first, `Your worktree: ${worktree}`);
    },
  },
  {
    name: "a hook's systemMessage shows once in -p's stream-json output, never on stderr nor to the model",
    async run(t, root) {
      const m = machine(root, 'm1');
      const dir = project(m);
      const say = (event) =>
        script(join(root, `${event}.sh`), `cat >/dev/null\nprintf '%s' ${sh(JSON.stringify({ systemMessage: `lane says hello from ${event}` }))}`);
      m.writeSettings({ hooks: { SessionStart: [hookEntry(say('SessionStart'))], UserPromptSubmit: [hookEntry(say('UserPromptSubmit'))] } });
      const mock = await startMock(t, join(root, 'mock'));
      const r = host(m, mock, dir, 'hello', ['--output-format', 'stream-json', '--verbose']);
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(systemMessages(r.stdout).sort(), [
        'SessionStart: lane says hello from SessionStart',
        'UserPromptSubmit: lane says hello from UserPromptSubmit',
      ]);
      assert.doesNotMatch(r.stderr, /lane says hello/);
      assert.doesNotMatch(requestText(mock.main()[0]), /lane says hello/);
    },
  },
  {
    name: 'a PreCompact hook running zib checkpoint by hand commits at /compact (-p --continue)',
    async run(t, root) {
      const m = machine(root, 'm1');
      const dir = project(m);
      const worktree = worktreeOf(m);
      m.writeSettings({ hooks: { PreCompact: [hookEntry(`${sh(zib)} checkpoint --agent ${agent} --trigger commune`)] } });
      const mock = await startMock(t, join(root, 'mock'), { script: [writeNote(join(worktree, note), noteText), { text: 'Noted.' }] });
      assert.equal(host(m, mock, dir, 'Write the lane note.', editArgs(worktree)).status, 0);
      assert.equal(committedNote(worktree), null, 'nothing commits before the compaction');
      const r = host(m, mock, dir, '/compact', ['--continue']);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(mock.requests().filter((q) => q.kind === 'compact').length >= 1, true, 'no compaction request');
      assert.match(await waitFor('the commune checkpoint', () => committedNote(worktree)), /^Trigger: commune$/m);
    },
  },

  {
    name: "the host's auto memory goes to the user settings' autoMemoryDirectory and comes back in the next session",
    async run(t, root) {
      const m = machine(root, 'm1');
      const dir = project(m);
      const memory = join(root, 'agents', 'memory');
      m.writeSettings({ autoMemoryDirectory: memory });
      const fact = '---\nname: lane-fact\ndescription: what the lane saves\ntype: project\n---\nThe lane fact.\n';
      const mock = await startMock(t, join(root, 'mock'), {
        script: [
          writeNote(join(memory, 'lane_fact.md'), fact),
          writeNote(join(memory, 'MEMORY.md'), '- [Lane fact](lane_fact.md) — the lane index line\n'),
          { text: 'Saved.' },
        ],
      });
      // No acceptEdits: the host lets the model write its memory folder unasked.
      assert.equal(host(m, mock, dir, 'Remember the lane fact.').status, 0);
      assertNames(mock.main()[0], `persistent file-based memory at \`${memory}/\``);
      // The host adds its own members to a memory file's front matter as it writes it.
      const saved = readFileSync(join(memory, 'lane_fact.md'), 'utf8');
      assert.match(saved, /^name: lane-fact$/m);
      assert.match(saved, /^The lane fact\.$/m);
      assert.equal(host(m, mock, dir, 'What do you remember?').status, 0);
      const next = mock.main().at(-1);
      assertNames(next, `Contents of ${memory}/MEMORY.md`);
      assertNames(next, 'the lane index line');
    },
  },

  // --- zib's own hooks, as `zib hooks install` writes them. ---
  {
    name: "a: after zib hooks install, the first model request names the agent's worktree",
    async run(t, root) {
      const m = machine(root, 'm1');
      const dir = project(m);
      assert.equal(m.zib(['hooks', 'install', '--scope', 'user']).status, 0);
      const mock = await startMock(t, join(root, 'mock'));
      const r = host(m, mock, dir, 'hello');
      assert.equal(r.status, 0, r.stderr);
      const worktree = worktreeOf(m);
      assertNames(mock.main()[0], worktree);
    },
  },
  {
    name: 'b: the note the model wrote is committed (pulse or signoff) and on the remote after the session',
    async run(t, root) {
      const remote = bareRemote(root);
      const { message } = await firstMachineWrites(t, root, remote, (m) => {
        assert.equal(m.zib(['hooks', 'install', '--scope', 'user']).status, 0);
      });
      assert.match(message, /^Trigger: (pulse|signoff)$/m);
    },
  },
  {
    name: "c: a second machine's session is the same agent, with the note in its worktree before the first request",
    async run(t, root) {
      const remote = bareRemote(root);
      const install = (m) => assert.equal(m.zib(['hooks', 'install', '--scope', 'user']).status, 0);
      await firstMachineWrites(t, root, remote, install);
      const m2 = machine(root, 'm2');
      const dir = project(m2);
      syncOn(m2, remote);
      install(m2);
      // Where the worktree will be, learnt from a third store's layout, so that nothing on this
      // machine exists before its session starts.
      const m3 = machine(root, 'm3');
      const expected = worktreeOf(m3).replace(m3.store, m2.store);
      const mock = await startMock(t, join(root, 'mock2'), { watch: [join(expected, note)] });
      const r = host(m2, mock, dir, 'What do you remember?');
      assert.equal(r.status, 0, r.stderr);
      const [first] = mock.main();
      assert.equal(worktreeOf(m2), expected, 'the second machine has another agent');
      assert.equal(first.seen[join(expected, note)], true, 'the note was not there when the model was first asked');
      assertNames(first, expected);
    },
  },
  {
    name: "g: with --host-memory, the memory file the model saves where the system prompt says is committed in the agent's branch",
    async run(t, root) {
      const m = machine(root, 'm1');
      const dir = project(m);
      // The project scope: the agent is the project's, as its sessions' hooks will find it.
      const installed = m.zib(['hooks', 'install', '--scope', 'project', '--host-memory'], { cwd: dir });
      assert.equal(installed.status, 0, installed.stderr);
      const worktree = worktreeOf(m);
      const memory = join(worktree, 'host-memory');
      // The model knows the folder only from the system prompt: the mock reads it there.
      const from = { memory: 'persistent file-based memory at `([^`]+)/`' };
      const fact = '---\nname: lane-fact\ndescription: what the lane saves\nmetadata:\n  type: project\n---\nThe lane fact.\n';
      const mock = await startMock(t, join(root, 'mock'), {
        script: [
          { tool: 'Write', from, input: { file_path: '{memory}/lane_fact.md', content: fact } },
          { tool: 'Write', from, input: { file_path: '{memory}/MEMORY.md', content: '- [Lane fact](lane_fact.md) — the lane fact\n' } },
          { text: 'Saved.' },
        ],
      });
      // No acceptEdits, no --add-dir: the host writes its memory folder unasked.
      const r = host(m, mock, dir, 'Remember the lane fact.');
      assert.equal(r.status, 0, r.stderr);
      assertNames(mock.main()[0], `persistent file-based memory at \`${memory}/\``);
      const file = 'host-memory/lane_fact.md';
      const message = await waitFor('the memory file committed', () =>
        gitMaybe(['-C', worktree, 'ls-tree', '--name-only', `a-${agent}`, file]) === file &&
        gitMaybe(['-C', worktree, 'ls-tree', '--name-only', `a-${agent}`, 'host-memory/MEMORY.md']) &&
        git(['-C', worktree, 'log', '-1', '--format=%B', `a-${agent}`, '--', file]),
      );
      assert.match(message, /^Trigger: (pulse|signoff)$/m);
      // What is committed is the file as the host left it: its front matter rewritten, the fact kept.
      const committed = git(['-C', worktree, 'show', `a-${agent}:${file}`]);
      assert.equal(committed, readFileSync(join(memory, 'lane_fact.md'), 'utf8').trimEnd());
      assert.match(committed, /^name: lane-fact$/m);
      assert.match(committed, /^The lane fact\.$/m);
    },
  },
  {
    name: 'e: a moved zib makes zib hooks status say broken (exit 1); the host still answers',
    async run(t, root) {
      const m = machine(root, 'm1');
      const dir = project(m);
      const moved = join(root, 'moved');
      mkdirSync(moved);
      copyFileSync(zib, join(moved, 'zib'));
      copyFileSync(`${zib}-cli`, join(moved, 'zib-cli'));
      const r = run(join(moved, 'zib'), ['hooks', 'install', '--scope', 'user'], { env: m.env, cwd: m.root });
      assert.equal(r.status, 0, r.stderr);
      rmSync(moved, { recursive: true, force: true });
      const status = m.zib(['hooks', 'status']);
      assert.equal(status.status, 1, status.stdout + status.stderr);
      assert.match(status.stdout + status.stderr, literal(`broken: ${moved}/zib is missing; run zib hooks install again`));
      const mock = await startMock(t, join(root, 'mock'));
      assert.equal(host(m, mock, dir, 'hello').status, 0);
      assert.equal(mock.main().length, 1);
    },
  },
  {
    name: 'f: a remote that fails gives exactly one systemMessage across several prompts',
    async run(t, root) {
      const m = machine(root, 'm1');
      const dir = project(m);
      const remote = bareRemote(root);
      syncOn(m, remote);
      assert.equal(m.zib(['hooks', 'install', '--scope', 'user']).status, 0);
      rmSync(remote, { recursive: true, force: true });
      const mock = await startMock(t, join(root, 'mock'));
      const shown = [];
      const prompt = () => {
        const r = host(m, mock, dir, 'hello', ['--output-format', 'stream-json', '--verbose']);
        assert.equal(r.status, 0, r.stderr);
        shown.push(...systemMessages(r.stdout));
      };
      prompt();
      await waitFor('the failure recorded', () => JSON.parse(m.zib(['status', '--json']).stdout || '{}')?.sync?.consecutive_failures > 0 || shown.length > 0);
      prompt();
      prompt();
      assert.equal(shown.length, 1, JSON.stringify(shown));
    },
  },
];

for (const row of rows) {
  test(row.name, async (t) => row.run(t, scratch(t, 'row')));
}

// d: a hook given bad input exits 0, prints nothing the model sees, and the prompt is asked of
// the model exactly once (a hook that failed, or printed, would block it, add to its context or
// start a "Stop hook feedback" loop). A witness around the command records its exit code and
// passes its standard output on unchanged.
const badInputs = [
  { name: 'zib hook with an unknown event', args: ['hook', 'bogus'], events: ['UserPromptSubmit', 'Stop'], logLines: 1 },
  { name: 'zib hook prompt with a broken agent id', args: ['hook', 'prompt', '--agent', '../x'], events: ['UserPromptSubmit'], logLines: 1 },
  { name: 'zib hook stop with a broken agent id', args: ['hook', 'stop', '--agent', '../x'], events: ['Stop'], logLines: 1 },
  { name: 'zib hook session-start with the store a file', args: ['hook', 'session-start'], events: ['SessionStart'], store: 'file' },
  { name: 'zib hook-prompt with the store a file', args: ['hook-prompt'], events: ['UserPromptSubmit'], store: 'file' },
  { name: 'zib hook-prompt with settings that are no JSON', args: ['hook-prompt'], events: ['UserPromptSubmit'], store: 'bad-settings' },
  { name: 'zib sync-pull-async with a broken agent id', args: ['sync-pull-async', '--agent', '../x'], events: ['UserPromptSubmit', 'Stop'] },
];

for (const bad of badInputs) {
  test(`d: ${bad.name}: exit 0, nothing the model sees, one model request`, async (t) => {
    const root = scratch(t, 'bad');
    const m = machine(root, 'm1');
    const dir = project(m);
    const remote = bareRemote(root);
    syncOn(m, remote);
    let store = m.store;
    if (bad.store === 'file') {
      store = join(root, 'store-file');
      writeFileSync(store, 'not a store\n');
    } else if (bad.store === 'bad-settings') {
      writeFileSync(join(m.store, 'settings.json'), '{ not json');
    }
    const witness = join(root, 'witness');
    const entries = {};
    for (const event of bad.events) {
      const out = join(root, `${event}.out`);
      const command = `DWX_HOME=${sh(store)} ${sh(zib)} ${bad.args.map(sh).join(' ')} >${sh(out)}; rc=$?; cat ${sh(out)}; echo "${event} $rc" >>${sh(witness)}; exit $rc`;
      entries[event] = [hookEntry(command)];
    }
    m.writeSettings({ hooks: entries });
    const mock = await startMock(t, join(root, 'mock'));
    const r = host(m, mock, dir, 'hello');
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), 'Done.');
    const ran = existsSync(witness) ? readFileSync(witness, 'utf8').trim().split('\n') : [];
    assert.deepEqual(ran.map((line) => line.split(' ')[0]).sort(), [...bad.events].sort(), 'not every hook ran once');
    assert.deepEqual(ran.filter((line) => !line.endsWith(' 0')), [], 'a hook exited non-zero');
    for (const event of bad.events) assert.equal(readFileSync(join(root, `${event}.out`), 'utf8'), '', `${event} printed`);
    const main = mock.main();
    assert.equal(main.length, 1, 'the prompt was asked of the model more than once');
    assert.doesNotMatch(requestText(main[0]), /hook (feedback|additional context|error)/i);
    if (bad.logLines !== undefined) assert.equal(m.syncLog().length, bad.logLines, m.syncLog().join('\n'));
  });
}
