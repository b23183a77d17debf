// The context server as the official TypeScript MCP client sees it: connected over stdio, its
// tools listed (the client accepts their schemas and compiles their output schemas), each tool
// called (the client checks every structured result against the tool's output schema), a tool
// error seen as isError, and an unknown method answered with -32601.
//
// Environment: TAMBERLOW_EXECUTABLE (the tamberlow executable) and TAMBERLOW_CONTEXT_FIXTURE
// (the context_server_fixture program, which builds and keeps the fixture bundle).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { once } from 'node:events';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';

const executable = process.env.TAMBERLOW_EXECUTABLE;
const fixtureProgram = process.env.TAMBERLOW_CONTEXT_FIXTURE;

let fixture;
let fixtureExit;
let client;
let serverErrors = '';
const protocolErrors = [];

before(async () => {
  assert.ok(executable, 'TAMBERLOW_EXECUTABLE is not set');
  assert.ok(fixtureProgram, 'TAMBERLOW_CONTEXT_FIXTURE is not set');
  fixture = spawn(fixtureProgram, ['serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
  fixtureExit = once(fixture, 'exit');
  const lines = createInterface({ input: fixture.stdout });
  const [line] = await Promise.race([
    once(lines, 'line'),
    fixtureExit.then(([code]) => {
      throw new Error(`the fixture ended with ${code} before it was ready`);
    }),
  ]);
  const info = JSON.parse(line);
  const env = Object.fromEntries(
    info.environment.map((entry) => [entry.slice(0, entry.indexOf('=')), entry.slice(entry.indexOf('=') + 1)]),
  );
  const transport = new StdioClientTransport({
    command: executable,
    args: ['context-server', '--data-root', info.dataRoot, '--bundle', info.bundle, '--digest', info.digest],
    env,
    stderr: 'pipe',
  });
  transport.stderr?.on('data', (chunk) => {
    serverErrors += chunk.toString();
  });
  client = new Client({ name: 'tamberlow-interop', version: '1.0.0' });
  client.onerror = (err) => protocolErrors.push(err);
  await client.connect(transport);
  // Listing the tools makes the client compile their output schemas; every later callTool
  // checks its structured result against them.
  await client.listTools();
});

after(async () => {
  await client?.close();
  fixture?.stdin.end();
  if (fixture) await fixtureExit;
});

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// A successful call: one text item holding exactly the structured result's JSON.
async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result)}`);
  assert.deepEqual(JSON.parse(textOf(result)), result.structuredContent);
  return result.structuredContent;
}

test('initialize gives the server identity, instructions and the tools capability', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'tamberlow-context', version: '1' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions(), /^Read only the pinned Tamberlow analysis bundle\./);
});

test('ping', async () => {
  assert.deepEqual(await client.ping(), {});
});

test('the six tools are listed in order, read-only, with object schemas', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ['list_changes', 'read_pr_context', 'read_diff', 'read_file', 'search_snapshot', 'explain_diff_omissions'],
  );
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.equal(tool.outputSchema.type, 'object', tool.name);
    assert.equal(tool.annotations.readOnlyHint, true, tool.name);
    assert.equal(tool.annotations.destructiveHint, false, tool.name);
    assert.equal(tool.annotations.openWorldHint, false, tool.name);
    assert.equal(typeof tool.annotations.title, 'string', tool.name);
  }
});

test('every tool answers with results that match its output schema', async () => {
  const listed = await call('list_changes', {});
  assert.equal(listed.changes.length, 5);
  assert.equal(listed.hasMore, false);
  assert.equal(listed.repository.owner, 'Octo');
  for (const change of listed.changes) {
    assert.equal(change.diff.path, '');
    assert.equal(change.diff.sha256, '');
  }
  const empty = await call('list_changes', { cursor: 5 });
  assert.deepEqual(empty.changes, []);

  const metadata = await call('read_pr_context', { section: 'metadata' });
  assert.equal(metadata.hasMore, true);
  assert.equal(metadata.bytes, Buffer.byteLength(metadata.content));
  const discussion = await call('read_pr_context', { section: 'discussion' });
  assert.match(discussion.content, /^\{"reviews":/);

  // The long patch page by page.
  const upload = listed.changes.find((c) => c.path === 'src/upload.go');
  let patch = '';
  let cursor = 0;
  for (;;) {
    const page = await call('read_diff', { fileId: upload.id, cursor });
    patch += page.content;
    if (!page.hasMore) {
      assert.equal(page.nextCursor, undefined);
      break;
    }
    cursor = page.nextCursor;
  }
  assert.equal(Buffer.byteLength(patch), upload.diff.bytes);

  // Markup and U+2028 travel escaped in the text and intact in the structured result.
  const markup = listed.changes.find((c) => c.path === 'notes/markup.txt');
  const raw = await client.callTool({ name: 'read_diff', arguments: { fileId: markup.id } });
  assert.match(textOf(raw), /\\u003c b \\u0026\\u0026 c \\u003e d/);
  assert.match(textOf(raw), /\\u2028/);
  assert.match(raw.structuredContent.content, /a < b && c > d/);

  const file = await call('read_file', { path: 'src/upload.go', revision: 'head', startLine: 1, endLine: 5 });
  assert.equal(file.endLine, 5);
  assert.equal(file.nextLine, 6);
  assert.equal(file.hasMore, true);
  const whole = await call('read_file', { path: 'README.md', revision: 'base', startLine: 1, endLine: 400 });
  assert.equal(whole.hasMore, false);
  assert.equal(whole.nextLine, undefined);

  const found = await call('search_snapshot', { query: 'retried twice', revision: 'head' });
  assert.equal(found.matches.length, 15);
  assert.deepEqual(found.matches[0], {
    path: 'src/upload.go',
    line: 20,
    content: 'line 20 of the upload module, now retried twice',
  });
  const none = await call('search_snapshot', { query: 'retried twice', revision: 'base' });
  assert.deepEqual(none, { matches: [], hasMore: false });

  const explained = await call('explain_diff_omissions', {
    decisions: [
      { fileId: 'f000002', category: 'documentation', reason: 'Deleted page of retired docs only.' },
      { fileId: 'f999999', category: 'other', reason: 'No such file.' },
    ],
  });
  assert.deepEqual(explained, {
    recorded: 1,
    ignored: 1,
    decisions: [{ fileId: 'f000002', category: 'documentation', reason: 'Deleted page of retired docs only.' }],
  });
});

test('a tool error is a result with isError', async () => {
  const unknown = await client.callTool({ name: 'read_diff', arguments: { fileId: 'f999999' } });
  assert.equal(unknown.isError, true);
  assert.equal(textOf(unknown), 'unknown changed-file identifier');
  assert.equal(unknown.structuredContent, undefined);

  const refused = await client.callTool({ name: 'read_diff', arguments: { fileId: 'f000001', cursor: 'x' } });
  assert.equal(refused.isError, true);
  assert.match(textOf(refused), /^invalid arguments for tool "read_diff"/);
});

test('an unknown method is answered with -32601', async () => {
  await assert.rejects(client.request({ method: 'server/discover' }, EmptyResultSchema), (err) => {
    assert.ok(err instanceof McpError);
    assert.equal(err.code, ErrorCode.MethodNotFound);
    return true;
  });
  // The connection goes on.
  assert.deepEqual(await client.ping(), {});
});

test('nothing but protocol lines reached standard output and nothing was logged', () => {
  assert.deepEqual(protocolErrors, []);
  assert.equal(serverErrors, '');
});
