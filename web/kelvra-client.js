// Kelvra TEF Server client for the browser: one WebSocket over TLS, JSON messages, no build step.
// Copy this file into your front end. The protocol it speaks is described in docs/protocol.md.
//
//   import { KelvraClient } from './kelvra-client.js';
//   const client = new KelvraClient('wss://127.0.0.1:8443');
//   await client.connect();
//   await client.startSession(tokenFromYourBackEnd);
//   const result = await client.transaction(
//     { type: 'transaction', operation: 3, payer_name: 'Maria', transaction_value: 12.5 },
//     {
//       message: (m) => show(m.message),
//       confirmation: (m, answer) => answer.ok(),
//       question: (m, answer) => answer.choose('Sim'),           // "Sim", "Não" or "Reimprimir"
//       menu: (m, answer) => answer.choose(m.options[0]),          // or answer.back() / answer.cancel()
//       collect: (m, answer) => answer.type('4111111111111111'),  // or answer.back() / answer.cancel()
//       qrcode: (m) => drawQr(m.data),
//       canCancel: (allowed) => cancelButton.disabled = !allowed,  // client.cancel() asks to stop
//       receipt: (m) => printSlip(m.copy_number, m.data),
//       error: (m) => show(m.message),
//     });
//   result.status;  // "approved", "unauthorized" or "canceled"
//
// A prompt handler may answer at once or later (after the operator clicks); a newer prompt
// replaces an unanswered one. Failures reject with a KelvraError whose message is the service's
// error text.

export class KelvraError extends Error {
  constructor(message, reply) {
    super(message);
    this.name = 'KelvraError';
    this.reply = reply;
  }
}

const PROMPTS = ['confirmation', 'question', 'menu', 'collect'];

export class KelvraClient {
  constructor(url, options = {}) {
    this.url = url;
    this.sessionUuid = null;
    this.session = null;
    this.WebSocketImpl = options.WebSocket || globalThis.WebSocket;
    // How long the service may stay silent before a request counts as unanswered. The service
    // itself waits up to sitef/answer_timeout_s (120 s by default) for each prompt's answer.
    this.replyTimeoutMs = options.replyTimeoutMs ?? 30000;
    // "/print" answers only when it fails; this long without an error counts as accepted.
    this.printQuietMs = options.printQuietMs ?? 1500;
    // An "unauthorized" result may be the first of two (a cancel that came after the approval):
    // the second follows at once, with nothing in between that waits for anybody. This long
    // without it, the "unauthorized" one is final.
    this.secondResultMs = options.secondResultMs ?? 5000;
    this.onNotice = null;      // "message" notices outside a transaction (e.g. "Inicializando TEF...")
    this.onClose = null;       // (event) the connection ended
    this.onUnexpected = null;  // any message no request is waiting for
    this.onTraffic = null;     // (direction "in" | "out", message) for a log
    this.ws = null;
    this.listener = null;
    this.transactionHandlers = null;
  }

  // Opens the connection. Rejects when the browser cannot connect: wrong address, certificate not
  // trusted, or the page's origin refused by security/allowed_origins.
  connect() {
    return new Promise((resolve, reject) => {
      let opened = false;
      const ws = new this.WebSocketImpl(this.url);
      this.ws = ws;
      ws.onopen = () => { opened = true; resolve(); };
      ws.onerror = () => {
        if (!opened) reject(new KelvraError(`Não foi possível conectar a ${this.url}`));
      };
      ws.onclose = (event) => {
        if (this.ws === ws) this.ws = null;
        const listener = this.listener;
        this.listener = null;
        if (listener) listener(null);
        if (this.onClose) this.onClose(event);
      };
      ws.onmessage = (event) => this.dispatch(event.data);
    });
  }

  close() {
    if (this.ws) this.ws.close();
  }

  get connected() {
    return this.ws !== null && this.ws.readyState === 1;
  }

  send(message) {
    if (!this.connected) throw new KelvraError('Sem conexão com o serviço.');
    if (this.onTraffic) this.onTraffic('out', message);
    this.ws.send(JSON.stringify(message));
  }

  dispatch(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      // The print route reports a base64 decoding failure as a bare text, not JSON.
      msg = { type: 'error', message: String(text) };
    }
    if (this.onTraffic) this.onTraffic('in', msg);
    if (this.listener) this.listener(msg);
    else if (msg.type === 'result' && this.transactionHandlers && this.transactionHandlers.result) {
      // A second result after the transaction's promise settled: the last one is final.
      this.transactionHandlers.result(msg);
    } else if (msg.type === 'message' && this.onNotice) this.onNotice(msg);
    else if (this.onUnexpected) this.onUnexpected(msg);
  }

  // Sends a request and feeds every reply to `handle(msg)` until it returns something other than
  // undefined. An "error" reply rejects when `errorEnds(msg)` says so (always, by default);
  // otherwise it goes to `handle` too. `timeoutMs` (null: none) bounds each silence; with
  // `quietMs`, silence for that long resolves with null instead.
  request(message, handle, { timeoutMs = this.replyTimeoutMs, quietMs, errorEnds = () => true } = {}) {
    return new Promise((resolve, reject) => {
      if (this.listener) {
        reject(new KelvraError('Outra requisição ainda aguarda resposta.'));
        return;
      }
      let timer = null;
      const finish = (settle, value) => {
        clearTimeout(timer);
        this.listener = null;
        settle(value);
      };
      const arm = () => {
        clearTimeout(timer);
        if (quietMs !== undefined) {
          timer = setTimeout(() => finish(resolve, null), quietMs);
        } else if (timeoutMs !== null) {
          timer = setTimeout(() => finish(reject,
            new KelvraError(`O serviço não respondeu a ${message.route}.`)), timeoutMs);
        }
      };
      this.listener = (msg) => {
        if (msg === null) {
          finish(reject, new KelvraError('A conexão com o serviço foi encerrada.'));
          return;
        }
        if (msg.type === 'error' && errorEnds(msg)) {
          finish(reject, new KelvraError(msg.message, msg));
          return;
        }
        const done = handle(msg);
        if (done instanceof Tentative) {
          // Settles with this value unless another reply settles first within `waitMs`.
          clearTimeout(timer);
          timer = setTimeout(() => finish(resolve, done.value), done.waitMs);
        } else if (done !== undefined) finish(resolve, done);
        else arm();
      };
      arm();
      try {
        this.send(message);
      } catch (e) {
        finish(reject, e);
      }
    });
  }

  // "/session/start" with the token the sales back end signed. Resolves with the "session" reply.
  async startSession(token) {
    const reply = await this.request({ route: '/session/start', type: 'session', token }, (msg) => {
      if (msg.type === 'session') return msg;
      if (msg.type === 'message' && this.onNotice) this.onNotice(msg);
      return undefined;
    });
    this.sessionUuid = reply.session_uuid;
    this.session = reply;
    return reply;
  }

  async finishSession() {
    const reply = await this.request(
      { route: '/session/finish', type: 'session', session_uuid: this.sessionUuid },
      (msg) => (msg.type === 'session' ? msg : undefined));
    this.sessionUuid = null;
    this.session = null;
    return reply;
  }

  initialize() {
    return this.request({ route: '/initialize', type: 'initialize', session_uuid: this.sessionUuid },
      (msg) => (msg.type === 'initialize' ? msg : undefined));
  }

  // Resolves with {type: "status", status: "connected" | "disconnected" | "error" | "", message}.
  pinpadStatus() {
    return this.request({ route: '/pinpad/status', type: 'status', session_uuid: this.sessionUuid },
      (msg) => (msg.type === 'status' ? msg : undefined));
  }

  // category "service_exe" or "clisitef_dll"; no session needed.
  version(category = 'service_exe', offered = {}) {
    const req = { route: '/version', type: 'version', category };
    if (offered.version !== undefined) req.version = offered.version;
    if (offered.downloadUrl !== undefined) req.download_url = offered.downloadUrl;
    return this.request(req, (msg) => (msg.type === 'version' ? msg : undefined));
  }

  // fileType "pdf" or "gdi" (the receipt layout); data is base64 (a data-URL prefix is allowed).
  // The service answers only a refused document: resolves when no error came within printQuietMs.
  async print(fileType, data) {
    await this.request({ route: '/print', type: 'print', file_type: fileType, data },
      () => undefined, { quietMs: this.printQuietMs });
  }

  // Asks the running transaction to stop. The service honours it only while it has said
  // can_cancel true; the transaction then ends with the result "canceled".
  cancel() {
    this.send({ route: '/transaction/cancel', type: 'cancellation', session_uuid: this.sessionUuid });
  }

  // Runs a payment ({type: "transaction"}), the cancellation of an earlier payment
  // ({type: "cancellation", cancellation_nsu, transaction_date}) or a reprint ({type: "reprint",
  // operation: 113}) and relays its dialogue to `handlers`. Resolves with the final "result"
  // message: "approved" and "canceled" at once; "unauthorized" when no second result followed it
  // within secondResultMs, else that second one. `handlers.result` sees every result.
  transaction(request, handlers = {}) {
    this.transactionHandlers = handlers;
    const call = (name, ...args) => {
      if (handlers[name]) handlers[name](...args);
    };
    let current = null;  // the answer object of the prompt still open
    const answerFor = (msg) => {
      const a = new Answer(this, msg);
      if (current) current.superseded = true;
      current = a;
      return a;
    };
    let started = false;
    return this.request({ ...request, route: '/transaction', session_uuid: this.sessionUuid }, (msg) => {
      started = true;
      if (PROMPTS.includes(msg.type)) {
        const answer = answerFor(msg);
        if (handlers[msg.type]) {
          handlers[msg.type](msg, answer);
        } else if (msg.type === 'confirmation') {
          answer.ok();
        }
        return undefined;
      }
      switch (msg.type) {
        case 'message': call('message', msg); return undefined;
        case 'qrcode': call('qrcode', msg); return undefined;
        case 'can_cancel': call('canCancel', msg.can_cancel === true); return undefined;
        case 'receipt': call('receipt', msg); return undefined;
        // An error inside the dialogue is not its end: the result still follows.
        case 'error': call('error', msg); return undefined;
        case 'result':
          if (current) current.superseded = true;
          call('result', msg);
          // Only an "unauthorized" result can be followed by another one; the last one is final.
          if (msg.status === 'unauthorized') return new Tentative(msg, this.secondResultMs);
          return msg;
        default: return undefined;
      }
    }, {
      // The operator may think and the library may wait for a long time: no silence limit.
      timeoutMs: null,
      // An error before anything else is the refusal of the request itself.
      errorEnds: () => !started,
    });
  }
}

// A reply that settles a request only if no other reply settles it within `waitMs`.
class Tentative {
  constructor(value, waitMs) {
    this.value = value;
    this.waitMs = waitMs;
  }
}

// The answers to one prompt. Only the first call sends; a prompt replaced by a newer one (for
// example by the cancel question) no longer answers.
class Answer {
  constructor(client, prompt) {
    this.client = client;
    this.prompt = prompt;
    this.sent = false;
    this.superseded = false;
  }

  reply(body) {
    if (this.sent || this.superseded) return false;
    this.sent = true;
    this.client.send({ route: '/transaction', ...body });
    return true;
  }

  // confirmation
  ok() { return this.reply({ type: 'confirmation' }); }

  // question: the option text; menu: the option line (or its code, the text before ":");
  // collect: use type().
  choose(option) {
    if (this.prompt.type === 'question') return this.reply({ type: 'question', response: option });
    return this.reply({ type: 'menu', response: option });
  }

  // collect: the value entered.
  type(value) { return this.reply({ type: 'collect', typed: true, response: String(value) }); }

  // menu or collect: go back to the previous step.
  back() {
    if (this.prompt.type === 'collect') return this.reply({ type: 'collect', typed: false, back_menu: true });
    return this.reply({ type: 'menu', response: '', back_menu: true });
  }

  // menu or collect: give up; the service asks "Deseja realmente cancelar esta operação?".
  cancel() {
    if (this.prompt.type === 'collect') return this.reply({ type: 'collect', typed: false, back_menu: false });
    return this.reply({ type: 'menu', response: '', back_menu: false });
  }
}
