// The demo point-of-sale page: gets a session token from the sales back end that served it, opens
// a session with Kelvra TEF Server through kelvra-client.js and shows every prompt as the service
// sends it.
import { KelvraClient } from './kelvra-client.js';
import qrcode from './vendor/qrcode-generator/qrcode.mjs';

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  for (const c of children) node.append(c);
  return node;
};

let client = null;
let busy = false;

// ---- connection and session -------------------------------------------------------------------

async function defaultServiceUrl() {
  try {
    const config = await (await fetch('config')).json();
    if (config.service_url) return config.service_url;
  } catch {
    // a page served by something else than the demo back end
  }
  return `wss://${location.hostname || '127.0.0.1'}:8443`;
}

function setConnected(on) {
  $('connection').textContent = on ? 'conectado' : 'desconectado';
  $('connection').className = `badge ${on ? 'on' : 'off'}`;
}

function setSession(reply) {
  $('session-info').textContent = reply
    ? `Sessão ${reply.session_uuid} — loja ${reply.store_code}, terminal ${reply.terminal_number}, ` +
      `expira ${new Date(reply.expiration).toLocaleTimeString('pt-BR')}`
    : 'Nenhuma sessão aberta.';
  $('close-session').disabled = !reply;
}

// The token comes from the sales back end: in real life it signs the token with the secret it
// shares with the service, and the page never sees that secret.
async function fetchToken() {
  const response = await fetch('token', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sale_id: Number($('sale-id').value) || 1 }),
  });
  if (!response.ok) throw new Error(`O back end recusou o pedido de token (${response.status}).`);
  return (await response.json()).token;
}

async function ensureConnected() {
  if (client && client.connected) return client;
  const c = new KelvraClient($('service-url').value.trim());
  c.onNotice = (m) => showNotice(m.message);
  c.onTraffic = logTraffic;
  c.onClose = () => {
    setConnected(false);
    setSession(null);
  };
  c.onUnexpected = (m) => {
    if (m.type === 'error') showError(m.message);
  };
  await c.connect();
  client = c;
  setConnected(true);
  return c;
}

async function openSession() {
  await run(async () => {
    const c = await ensureConnected();
    const reply = await c.startSession(await fetchToken());
    setSession(reply);
    showNotice(reply.message);
  });
}

async function closeSession() {
  await run(async () => {
    const reply = await client.finishSession();
    setSession(null);
    showNotice(reply.message);
  });
}

// ---- what the operator sees ---------------------------------------------------------------

function showNotice(text) {
  $('notice').textContent = text || '';
}

function showError(text) {
  $('error').textContent = text || '';
}

function clearDialogue() {
  showNotice('');
  showError('');
  $('prompt').replaceChildren();
  $('qr').classList.add('hidden');
  $('result').classList.add('hidden');
  $('result-data').replaceChildren();
  $('receipts').replaceChildren();
  $('printed').classList.add('hidden');
  $('cancel-button').disabled = true;
}

function logTraffic(direction, msg) {
  const log = $('log');
  log.append(el('li', { className: direction, textContent: `${direction === 'out' ? '→' : '←'} ${JSON.stringify(msg)}` }));
  while (log.children.length > 200) log.firstChild.remove();
}

function showPrompt(title, ...content) {
  $('prompt').replaceChildren(el('div', { className: 'title', textContent: title }), ...content);
}

function optionButtons(options, onPick) {
  const box = el('div', { className: 'options' });
  for (const option of options) {
    box.append(el('button', { type: 'button', textContent: option, onclick: () => {
      $('prompt').replaceChildren();
      onPick(option);
    } }));
  }
  return box;
}

function menuPrompt(msg, answer) {
  const options = optionButtons(msg.options, (line) => answer.choose(line));
  const extra = el('div', { className: 'options' },
    el('button', { type: 'button', textContent: 'Voltar', onclick: () => { $('prompt').replaceChildren(); answer.back(); } }),
    el('button', { type: 'button', textContent: 'Desistir', onclick: () => { $('prompt').replaceChildren(); answer.cancel(); } }));
  showPrompt(msg.title, options, el('hr'), extra);
}

function collectPrompt(msg, answer) {
  const input = el('input', {
    type: msg.field_operation === 'segurança' ? 'password' : 'text',
    id: 'collect-input',
    autocomplete: 'off',
    minLength: msg.minimum_size,
    required: msg.minimum_size > 0,
  });
  if (msg.maximum_size > 0) input.maxLength = msg.maximum_size;
  if (msg.field_operation === 'currency') input.inputMode = 'decimal';
  const hint = el('p', { className: 'muted', textContent: sizeHint(msg) });
  const form = el('form', {
    onsubmit: (e) => {
      e.preventDefault();
      const n = input.value.length;
      if (n < msg.minimum_size || (msg.maximum_size > 0 && n > msg.maximum_size)) {
        hint.textContent = sizeHint(msg) + ' — tamanho fora do limite.';
        return;
      }
      $('prompt').replaceChildren();
      answer.type(input.value);
    },
  }, input,
  el('button', { type: 'submit', className: 'primary', textContent: 'Enviar' }),
  el('button', { type: 'button', textContent: 'Voltar', onclick: () => { $('prompt').replaceChildren(); answer.back(); } }),
  el('button', { type: 'button', textContent: 'Desistir', onclick: () => { $('prompt').replaceChildren(); answer.cancel(); } }));
  showPrompt(msg.title, form, hint);
  input.focus();
}

function sizeHint(msg) {
  if (msg.minimum_size === msg.maximum_size) return `${msg.maximum_size} caracteres`;
  return `de ${msg.minimum_size} a ${msg.maximum_size} caracteres`;
}

function drawQr(text) {
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  const count = qr.getModuleCount();
  const cell = 6;
  const margin = 4;  // the quiet zone readers need
  const canvas = $('qr-canvas');
  canvas.width = canvas.height = (count + margin * 2) * cell;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#000';
  for (let r = 0; r < count; r += 1) {
    for (let c = 0; c < count; c += 1) {
      if (qr.isDark(r, c)) ctx.fillRect((c + margin) * cell, (r + margin) * cell, cell, cell);
    }
  }
  canvas.dataset.text = text;
  $('qr').classList.remove('hidden');
}

function slip(copyNumber, lines) {
  return el('div', {},
    el('p', { className: 'slip-title', textContent: `Comprovante — via ${copyNumber}` }),
    el('pre', { className: 'slip', textContent: lines.join('\n') }));
}

function showResult(msg) {
  $('result').classList.remove('hidden');
  $('result-status').textContent = msg.status;
  $('result-status').className = `status ${msg.status}`;
  $('result-message').textContent = msg.message;
  const list = $('result-data');
  list.replaceChildren();
  $('qr').classList.add('hidden');
  $('prompt').replaceChildren();
  for (const entry of msg.transaction_data || []) {
    for (const [key, value] of Object.entries(entry)) {
      if (key === 'receipt') continue;
      list.append(el('dt', { textContent: key }), el('dd', { textContent: String(value) }));
    }
    if (entry.nsu_code && entry.operation !== 'cancellation') rememberForCancellation(entry);
    if (entry.receipt && entry.receipt.length) {
      $('receipts').replaceChildren(...entry.receipt.map((r) => slip(r.copy_number, r.data)));
    }
  }
}

// The cancellation tab is filled with the last approved payment, as an operator would copy it.
function rememberForCancellation(entry) {
  $('cancel-nsu').value = entry.nsu_code;
  const d = new Date(entry.transaction_date_time);
  if (!Number.isNaN(d.getTime())) {
    const p = (n) => String(n).padStart(2, '0');
    $('cancel-date').value = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
      `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  }
  $('cancel-amount').value = String(entry.transaction_value).replace('.', ',');
}

const dialogueHandlers = {
  message: (m) => showNotice(m.message),
  confirmation: (m, answer) => showPrompt(m.message, optionButtons(m.options.length ? m.options : ['Ok'], () => answer.ok())),
  question: (m, answer) => showPrompt(m.message, optionButtons(m.options, (o) => answer.choose(o))),
  menu: menuPrompt,
  collect: collectPrompt,
  qrcode: (m) => drawQr(m.data),
  canCancel: (allowed) => { $('cancel-button').disabled = !allowed; },
  receipt: (m) => $('receipts').append(slip(m.copy_number, m.data)),
  error: (m) => showError(m.message),
  result: showResult,
};

function amount(text) {
  const n = Number(String(text).trim().replace(/\./g, '').replace(',', '.'));
  if (!Number.isFinite(n) || n <= 0) throw new Error('Informe um valor maior que zero.');
  return n;
}

async function transaction(request) {
  await run(async () => {
    if (!client || !client.sessionUuid) throw new Error('Abra uma sessão primeiro.');
    clearDialogue();
    const result = await client.transaction(request, dialogueHandlers);
    showResult(result);
    $('cancel-button').disabled = true;
  }, false);
}

async function run(action, clear = true) {
  if (busy) return;
  busy = true;
  // The operator cannot start a second request while one runs.
  $('controls').disabled = true;
  if (clear) showError('');
  try {
    await action();
  } catch (e) {
    showError(e.message);
  } finally {
    busy = false;
    $('controls').disabled = false;
  }
}

function toBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

// A one-page PDF written by hand, so the demo needs no file of its own.
function samplePdf() {
  const stream = 'BT /F1 14 Tf 20 100 Td (Kelvra TEF - PDF de exemplo) Tj ET';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 160] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return btoa(out);
}

// The sample receipt in the layout language (docs/layout.md), served beside this page.
async function sampleLayout() {
  const response = await fetch('sample-receipt.xml');
  if (!response.ok) throw new Error(`Cupom de exemplo não encontrado (${response.status}).`);
  return response.text();
}

// The demo's printer leaves every job as a PDF file that its back end draws as a picture: the
// page shows the first job that appears after `known` jobs, once it is there.
async function printedJobs() {
  const response = await fetch('printed');
  return response.ok ? (await response.json()).jobs : null;
}

async function showPrinted(known) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    const jobs = await printedJobs();
    if (jobs === null) return;
    if (jobs.length > known) {
      const job = jobs[known];
      $('printed-image').src = `${job.image}?t=${Date.now()}`;
      $('printed-name').textContent = `Impresso: ${job.name}`;
      $('printed').classList.remove('hidden');
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  showError('A impressora não entregou a impressão em 30 segundos.');
}

async function print(fileType, data) {
  $('printed').classList.add('hidden');
  const before = await printedJobs();
  await client.print(fileType, await data());
  if (before !== null) await showPrinted(before.length);
}

async function simple(action, describe) {
  await run(async () => {
    if (!client || !client.connected) await ensureConnected();
    clearDialogue();
    showNotice(describe(await action()));
  });
}

// ---- wiring -----------------------------------------------------------------------------------

function wire() {
  $('open-session').onclick = openSession;
  $('close-session').onclick = closeSession;
  $('cancel-button').onclick = () => {
    try {
      client.cancel();
      showNotice('Cancelamento solicitado…');
    } catch (e) {
      showError(e.message);
    }
  };
  for (const tab of document.querySelectorAll('.tab')) {
    tab.onclick = () => {
      for (const t of document.querySelectorAll('.tab')) t.classList.toggle('active', t === tab);
      for (const body of document.querySelectorAll('.tab-body')) body.classList.toggle('hidden', body.id !== `tab-${tab.dataset.tab}`);
    };
  }
  for (const button of document.querySelectorAll('.pay')) {
    button.onclick = () => {
      let value;
      try {
        value = amount($('amount').value);
      } catch (e) {
        showError(e.message);
        return;
      }
      transaction({
        type: 'transaction',
        operation: Number(button.dataset.operation),
        payer_name: $('payer').value,
        transaction_value: value,
        number_of_installments: Number($('installments').value) || 0,
      });
    };
  }
  $('cancel-payment').onclick = () => {
    const request = {
      type: 'cancellation',
      operation: 200,
      cancellation_nsu: $('cancel-nsu').value.trim(),
      transaction_date: $('cancel-date').value.trim(),
      payer_name: $('payer').value,
    };
    if ($('cancel-amount').value.trim()) {
      try {
        request.transaction_value = amount($('cancel-amount').value);
      } catch (e) {
        showError(e.message);
        return;
      }
    }
    transaction(request);
  };
  $('reprint').onclick = () => transaction({ type: 'reprint', operation: 113 });
  $('pinpad').onclick = () => simple(() => client.pinpadStatus(), (r) => `PinPad: ${r.message || r.status || 'sem resposta'}`);
  $('version').onclick = () => simple(() => client.version('service_exe'), (r) => `Versão do serviço: ${r.version} (PDV ${r.pdv_number})`);
  $('print-layout').onclick = () => simple(() => print('gdi', async () => toBase64(await sampleLayout())), () => 'Cupom enviado para a impressora.');
  $('print-pdf').onclick = () => simple(() => print('pdf', async () => samplePdf()), () => 'PDF enviado para a impressora.');
}

wire();
defaultServiceUrl().then((url) => { $('service-url').value = url; });
