// A stand-in for the host CLI's model API on loopback, so the host lane runs offline.
// Usage: node mock-api.mjs DIR
// DIR/script.json (optional) is the queue of replies to the prompt's own requests:
//   [{"text": "..."}, {"tool": "Write", "input": {"file_path": "...", "content": "..."}}, ...]
// Each of those requests takes the next reply; once the queue is empty the reply is "Done.".
// A reply may hold "from": {"NAME": "PATTERN", ...}: each PATTERN (a regular expression with one
// group) is matched against the request's system prompt, and "{NAME}" in the reply's input
// strings becomes what the group matched, so a reply can use what the CLI told the model (a
// folder, say); a pattern that matches nothing makes the reply a text saying so.
// Every request is appended to DIR/requests.jsonl as {seq, method, path, kind, body, headers},
// kind being "main" for the prompt's own requests (the ones that offer the tools), "compact" for a
// compaction's summary request (it offers the tools too, but asks for text only), "side" for the
// CLI's own calls (titles, summaries, quota checks), or the endpoint's name otherwise.
// DIR/watch.json (optional) lists paths; each recorded request says which of them existed when it
// arrived ("seen"), so a test learns what a hook had done before the model was first asked.
// The port goes to DIR/port once the server listens. It ends on SIGTERM or SIGINT.
import { appendFileSync, existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node mock-api.mjs DIR');
  process.exit(2);
}
const scriptPath = join(dir, 'script.json');
const queue = existsSync(scriptPath) ? JSON.parse(readFileSync(scriptPath, 'utf8')) : [];
const watchPath = join(dir, 'watch.json');
const watched = existsSync(watchPath) ? JSON.parse(readFileSync(watchPath, 'utf8')) : [];
let seq = 0;
let ids = 0;

// The prompt's own requests offer the agent's tools; the CLI's side calls (a title, a summary,
// a one-token quota check) offer none.
// A compaction sends the whole conversation with the tools, and closes it with a user message
// that forbids them.
function isCompaction(body) {
  const last = body?.messages?.at(-1);
  if (last?.role !== 'user') return false;
  const parts = typeof last.content === 'string' ? [last.content] : (last.content ?? []).map((part) => part.text ?? '');
  return parts.some((text) => text.startsWith('CRITICAL: Respond with TEXT ONLY'));
}

function kindOf(method, path, body) {
  if (method === 'POST' && /^\/v1\/messages\/?(\?|$)/.test(path)) {
    if (!Array.isArray(body?.tools) || body.tools.length === 0) return 'side';
    return isCompaction(body) ? 'compact' : 'main';
  }
  if (path.startsWith('/v1/messages/count_tokens')) return 'count_tokens';
  if (path.startsWith('/v1/models')) return 'models';
  return 'other';
}

function sse(res, events) {
  res.writeHead(200, {
    'content-type': 'text/event-stream',
    'cache-control': 'no-cache',
    'request-id': `req_mock_${seq}`,
  });
  for (const event of events) {
    res.write(`event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`);
  }
  res.end();
}

// The content blocks of one reply, and why the turn stops.
function blocksOf(reply) {
  if (reply.tool) {
    ids += 1;
    return {
      stop: 'tool_use',
      blocks: [
        ...(reply.text ? [{ type: 'text', text: reply.text }] : []),
        { type: 'tool_use', id: `toolu_mock_${ids}`, name: reply.tool, input: reply.input ?? {} },
      ],
    };
  }
  return { stop: 'end_turn', blocks: [{ type: 'text', text: reply.text ?? 'Done.' }] };
}

function systemText(body) {
  const system = body?.system ?? [];
  return typeof system === 'string' ? system : system.map((part) => part.text ?? '').join('\n');
}

// The reply with its "{NAME}"s filled in from the request (see the head of this file).
function filled(reply, body) {
  if (!reply.from) return reply;
  const values = {};
  for (const [name, pattern] of Object.entries(reply.from)) {
    const found = new RegExp(pattern).exec(systemText(body));
    if (!found) return { text: `mock: the system prompt holds nothing like ${pattern}` };
    values[name] = found[1];
  }
  const fill = (node) => {
    if (typeof node === 'string') return node.replace(/\{(\w+)\}/g, (all, name) => values[name] ?? all);
    if (Array.isArray(node)) return node.map(fill);
    if (node && typeof node === 'object') return Object.fromEntries(Object.entries(node).map(([k, v]) => [k, fill(v)]));
    return node;
  };
  const { from, ...rest } = reply;
  return fill(rest);
}

function answerMessages(res, body, reply) {
  const { stop, blocks } = blocksOf(reply);
  const message = {
    id: `msg_mock_${seq}`,
    type: 'message',
    role: 'assistant',
    model: body?.model ?? 'mock',
    content: [],
    stop_reason: null,
    stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
  };
  if (!body?.stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ...message, content: blocks, stop_reason: stop, usage: { ...message.usage, output_tokens: 5 } }));
    return;
  }
  const events = [{ type: 'message_start', message }];
  blocks.forEach((block, index) => {
    if (block.type === 'text') {
      events.push({ type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
      events.push({ type: 'content_block_delta', index, delta: { type: 'text_delta', text: block.text } });
    } else {
      events.push({ type: 'content_block_start', index, content_block: { ...block, input: {} } });
      events.push({
        type: 'content_block_delta',
        index,
        delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) },
      });
    }
    events.push({ type: 'content_block_stop', index });
  });
  events.push({ type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 5 } });
  events.push({ type: 'message_stop' });
  sse(res, events);
}

const server = createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    seq += 1;
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = { unparsed: raw };
    }
    const path = req.url ?? '/';
    const kind = kindOf(req.method, path, body);
    const headers = {};
    for (const name of ['anthropic-beta', 'anthropic-version', 'user-agent', 'x-app']) {
      if (req.headers[name]) headers[name] = req.headers[name];
    }
    const seen = Object.fromEntries(watched.map((file) => [file, existsSync(file)]));
    const row = { seq, method: req.method, path, kind, seen, headers, body };
    appendFileSync(join(dir, 'requests.jsonl'), `${JSON.stringify(row)}\n`);

    if (kind === 'main') {
      answerMessages(res, body, queue.length > 0 ? filled(queue.shift(), body) : { text: 'Done.' });
    } else if (kind === 'compact') {
      answerMessages(res, body, { text: '<summary>Mock summary of the conversation.</summary>' });
    } else if (kind === 'side') {
      answerMessages(res, body, { text: 'Mock title' });
    } else if (kind === 'count_tokens') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ input_tokens: 10 }));
    } else if (kind === 'models') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ data: [], has_more: false, first_id: null, last_id: null }));
    } else {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: `mock: no ${path}` } }));
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  // Written whole, then renamed, so a reader never sees half a port.
  writeFileSync(join(dir, 'port.tmp'), String(server.address().port));
  renameSync(join(dir, 'port.tmp'), join(dir, 'port'));
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  });
}
