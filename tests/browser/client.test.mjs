// web/kelvra-client.js against a scripted stand-in for the browser's WebSocket: what it sends for
// each answer, and when its promises settle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { KelvraClient, KelvraError } from '../../web/kelvra-client.js';

// Opens at once; `sent` holds what the client sent; `serve(msg)` delivers a service message.
class FakeSocket {
  static last = null;

  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.last = this;
    queueMicrotask(() => {
      this.readyState = 1;
      this.onopen();
    });
  }

  send(text) { this.sent.push(JSON.parse(text)); }

  close() {
    this.readyState = 3;
    this.onclose({ code: 1000 });
  }

  serve(msg) { this.onmessage({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) }); }
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

async function connected(options = {}) {
  const client = new KelvraClient('wss://127.0.0.1:8443', { WebSocket: FakeSocket, ...options });
  await client.connect();
  return { client, ws: FakeSocket.last };
}

async function withSession(options = {}) {
  const { client, ws } = await connected(options);
  const started = client.startSession('a.b.c');
  ws.serve({ type: 'session', status: 'created', message: 'Sessão criada com sucesso.', session_uuid: 'U-1' });
  await started;
  ws.sent.length = 0;
  return { client, ws };
}

test('session start passes notices on and resolves with the session', async () => {
  const { client, ws } = await connected();
  const notices = [];
  client.onNotice = (m) => notices.push(m.message);
  const started = client.startSession('a.b.c');
  assert.deepEqual(ws.sent, [{ route: '/session/start', type: 'session', token: 'a.b.c' }]);
  ws.serve({ type: 'message', message: 'Inicializando TEF...', options: [], can_cancel: false });
  ws.serve({ type: 'session', status: 'created', session_uuid: 'U-1' });
  assert.equal((await started).session_uuid, 'U-1');
  assert.equal(client.sessionUuid, 'U-1');
  assert.deepEqual(notices, ['Inicializando TEF...']);
});

test('a refused request rejects with the service text', async () => {
  const { client, ws } = await connected();
  const started = client.startSession('x');
  ws.serve({ type: 'error', message: 'Acesso não autorizado.' });
  await assert.rejects(started, (e) => e instanceof KelvraError && e.message === 'Acesso não autorizado.');
  assert.equal(client.sessionUuid, null);
});

test('each answer goes out in the shape the service reads', async () => {
  const cases = [
    ['confirmation', (a) => a.ok(), { type: 'confirmation' }],
    ['question', (a) => a.choose('Não'), { type: 'question', response: 'Não' }],
    ['menu', (a) => a.choose('3:Cartao de Credito'), { type: 'menu', response: '3:Cartao de Credito' }],
    ['menu', (a) => a.back(), { type: 'menu', response: '', back_menu: true }],
    ['menu', (a) => a.cancel(), { type: 'menu', response: '', back_menu: false }],
    ['collect', (a) => a.type(1229), { type: 'collect', typed: true, response: '1229' }],
    ['collect', (a) => a.back(), { type: 'collect', typed: false, back_menu: true }],
    ['collect', (a) => a.cancel(), { type: 'collect', typed: false, back_menu: false }],
  ];
  for (const [kind, answer, expected] of cases) {
    const { client, ws } = await withSession();
    const done = client.transaction({ type: 'transaction', operation: 3 }, { [kind]: (m, a) => answer(a) });
    assert.deepEqual(ws.sent[0], { type: 'transaction', operation: 3, route: '/transaction', session_uuid: 'U-1' });
    ws.serve({ type: kind, options: [] });
    assert.deepEqual(ws.sent[1], { route: '/transaction', ...expected }, `${kind}: ${JSON.stringify(expected)}`);
    ws.serve({ type: 'result', status: 'approved' });
    await done;
  }
});

test('an unanswered prompt replaced by a newer one no longer answers', async () => {
  const { client, ws } = await withSession();
  const prompts = [];
  const done = client.transaction({ type: 'transaction', operation: 3 }, {
    menu: (m, a) => prompts.push(a),
    question: (m, a) => prompts.push(a),
  });
  ws.serve({ type: 'menu', options: ['1:A'] });
  ws.serve({ type: 'question', message: 'Deseja realmente cancelar esta operação?', options: ['Sim', 'Não'] });
  assert.equal(prompts[0].choose('1:A'), false);
  assert.equal(prompts[1].choose('Sim'), true);
  assert.equal(prompts[1].choose('Não'), false);
  assert.deepEqual(ws.sent.slice(1), [{ route: '/transaction', type: 'question', response: 'Sim' }]);
  ws.serve({ type: 'result', status: 'canceled' });
  assert.equal((await done).status, 'canceled');
});

test('an error inside the dialogue is reported and the result still ends it', async () => {
  const { client, ws } = await withSession();
  const errors = [];
  const done = client.transaction({ type: 'transaction', operation: 3 }, { error: (m) => errors.push(m.message) });
  ws.serve({ type: 'message', message: 'Aguarde', options: [], can_cancel: false });
  ws.serve({ type: 'error', message: 'Erro ao registrar transação: Request Error' });
  ws.serve({ type: 'result', status: 'canceled' });
  assert.equal((await done).status, 'canceled');
  assert.deepEqual(errors, ['Erro ao registrar transação: Request Error']);
});

test('an error before any dialogue is the refusal of the transaction', async () => {
  const { client, ws } = await withSession();
  const done = client.transaction({ type: 'cancellation', operation: 200 });
  ws.serve({ type: 'error', message: 'O campo "cancellation_nsu" não foi preenchido.' });
  await assert.rejects(done, /cancellation_nsu/);
});

test('cancel permission, QR code and both results of a cancel after approval reach their handlers', async () => {
  const { client, ws } = await withSession();
  const seen = [];
  const done = client.transaction({ type: 'transaction', operation: 122 }, {
    canCancel: (allowed) => seen.push(`can_cancel ${allowed}`),
    qrcode: (m) => seen.push(`qr ${m.data}`),
    result: (m) => seen.push(`result ${m.status}`),
  });
  ws.serve({ type: 'qrcode', data: '000201' });
  ws.serve({ type: 'can_cancel', can_cancel: true });
  client.cancel();
  assert.deepEqual(ws.sent.at(-1), { route: '/transaction/cancel', type: 'cancellation', session_uuid: 'U-1' });
  ws.serve({ type: 'can_cancel', can_cancel: false });
  ws.serve({ type: 'result', status: 'unauthorized', message: 'Transação TEF não realizada.' });
  ws.serve({ type: 'result', status: 'canceled', message: 'Transação TEF não realizada.' });
  // The second result is the final one: the promise does not settle on the first.
  assert.equal((await done).status, 'canceled');
  assert.deepEqual(seen, ['qr 000201', 'can_cancel true', 'can_cancel false', 'result unauthorized', 'result canceled']);
});

test('which result settles a transaction', async () => {
  const cases = [
    { results: ['approved'], settles: 'approved' },
    { results: ['canceled'], settles: 'canceled' },
    // Cancelled after the approval: "unauthorized", then at once "canceled".
    { results: ['unauthorized', 'canceled'], settles: 'canceled' },
    // A function that ended without approval and without a cancel: nothing follows.
    { results: ['unauthorized'], settles: 'unauthorized' },
  ];
  for (const c of cases) {
    const { client, ws } = await withSession({ secondResultMs: 20 });
    const seen = [];
    const done = client.transaction({ type: 'transaction', operation: 3 }, { result: (m) => seen.push(m.status) });
    let settled = null;
    done.then((m) => { settled = m.status; });
    for (const status of c.results) {
      ws.serve({ type: 'result', status, message: 'x' });
      await tick();
    }
    // An "unauthorized" at the end leaves the promise open until secondResultMs have passed.
    assert.equal(settled, c.results.at(-1) === 'unauthorized' ? null : c.settles, c.results.join(' '));
    assert.equal((await done).status, c.settles, c.results.join(' '));
    assert.deepEqual(seen, c.results);
  }
});

test('print resolves when no error came in time and rejects on the bare conversion text', async () => {
  const { client, ws } = await connected({ printQuietMs: 5 });
  await client.print('pdf', 'JVBERi0=');
  assert.deepEqual(ws.sent, [{ route: '/print', type: 'print', file_type: 'pdf', data: 'JVBERi0=' }]);
  const refused = client.print('pdf', '***');
  ws.serve('Erro na conversão do arquivo: base64 inválido');
  await assert.rejects(refused, /Erro na conversão do arquivo/);
});

test('a closed connection rejects the request that waits', async () => {
  const { client, ws } = await withSession();
  const status = client.pinpadStatus();
  assert.deepEqual(ws.sent, [{ route: '/pinpad/status', type: 'status', session_uuid: 'U-1' }]);
  ws.close();
  await assert.rejects(status, /encerrada/);
  assert.throws(() => client.cancel(), KelvraError);
  await tick();
});

test('the type declarations name exactly the methods of the client and of its answers', async () => {
  const declarations = fs.readFileSync(new URL('../../web/kelvra-client.d.ts', import.meta.url), 'utf8');
  const declared = (name) => {
    const body = declarations.slice(declarations.indexOf(`export class ${name}`));
    const end = body.indexOf('\n}\n');
    return [...body.slice(0, end).matchAll(/^ {2}([a-zA-Z]+)(?:<[^>]*>)?\(/gm)].map((m) => m[1]).filter((n) => n !== 'constructor').sort();
  };
  const { client, ws } = await withSession();
  const methods = (proto) => Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor'
    && typeof Object.getOwnPropertyDescriptor(proto, n).value === 'function').sort();
  assert.deepEqual(declared('KelvraClient'), methods(KelvraClient.prototype));
  let answer = null;
  client.transaction({ type: 'transaction', operation: 3 }, { confirmation: (m, a) => { answer = a; } });
  ws.serve({ type: 'confirmation', message: 'Ok?', options: ['Ok'], can_cancel: false });
  assert.deepEqual(declared('Answer'), methods(Object.getPrototypeOf(answer)).filter((n) => n !== 'reply'));
});
