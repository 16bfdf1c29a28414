// Drives the web POS page in Debian's chromium as an operator would: clicks and typing only.
// Started by tests/e2e/browser_e2e.py, which runs the service, the simulator and the mock back end
// serving the page, and passes:
//   PAGE_URL        the page, served by the back end over HTTPS
//   SCENARIO_FILE   the simulator's scenario file (replaced atomically before each flow)
//   ARTEFACTS       folder for the screenshots
//   PRINTED_DIR     where the printer's jobs land as PDF files (80 mm at 203 dpi)
//   FLOW            optional: run only this flow
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const PAGE_URL = process.env.PAGE_URL;
const SCENARIO_FILE = process.env.SCENARIO_FILE;
const ARTEFACTS = process.env.ARTEFACTS;
const PRINTED_DIR = process.env.PRINTED_DIR;
const SCENARIOS = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'sim', 'clisitef', 'scenarios');
const WAIT = 30000;

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--ignore-certificate-errors'];

function shipped(name) {
  return JSON.parse(fs.readFileSync(path.join(SCENARIOS, name), 'utf8'));
}

function setScenario(scenario) {
  fs.writeFileSync(`${SCENARIO_FILE}.tmp`, JSON.stringify(scenario));
  fs.renameSync(`${SCENARIO_FILE}.tmp`, SCENARIO_FILE);
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(ARTEFACTS, `${name}.png`), fullPage: true });
}

// The page's own log of the messages exchanged, kept beside the screenshots when a flow fails.
async function withTrafficLog(name, fn) {
  const pages = [];
  const open = openPage;
  try {
    await fn(async (...args) => {
      const p = await open(...args);
      pages.push(p);
      return p;
    });
  } catch (e) {
    for (const p of pages) {
      try {
        fs.writeFileSync(path.join(ARTEFACTS, `${name}-messages.txt`), (await p.locator('#log li').allTextContents()).join('\n'));
        await shot(p, `${name}-failure`);
      } catch {
        // the page is gone already
      }
    }
    throw e;
  }
}

async function control(page, settings) {
  const r = await page.request.post(new URL('control', PAGE_URL).href, { data: settings, ignoreHTTPSErrors: true });
  assert.equal(r.status(), 200);
}

let browser;

async function openPage(viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  await page.goto(PAGE_URL);
  await page.waitForFunction(() => document.getElementById('service-url').value.startsWith('wss://'));
  return page;
}

async function openSession(page) {
  await page.getByRole('button', { name: 'Abrir sessão' }).click();
  await page.locator('#session-info').filter({ hasText: 'Sessão ' }).waitFor();
}

async function resultStatus(page) {
  const status = page.locator('#result-status');
  await status.filter({ hasText: /\w/ }).waitFor();
  return status.textContent();
}

test.before(async () => {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: FLAGS, headless: true });
});

test.after(async () => {
  if (browser) await browser.close();
});

const only = process.env.FLOW;
const flow = (name, fn) => test(name, { skip: only && only !== name }, () => withTrafficLog(name, fn));

flow('credit', async (openPage) => {
  // A menu (3:Cartao de Credito), a collect of the expiry (1229) and a question (Sim).
  setScenario(shipped('credit-menu-collect-question.json'));
  const page = await openPage();
  await openSession(page);
  await page.getByRole('button', { name: 'Crédito' }).click();

  await page.getByRole('button', { name: '3:Cartao de Credito' }).waitFor();
  await shot(page, 'credit-menu');
  await page.getByRole('button', { name: '3:Cartao de Credito' }).click();

  const input = page.locator('#collect-input');
  await input.waitFor();
  assert.equal(await input.getAttribute('maxlength'), '4');
  await input.fill('11');  // shorter than the minimum: the page keeps the prompt open
  await page.getByRole('button', { name: 'Enviar' }).click();
  // The browser refuses the short value itself; nothing reaches the service.
  assert.equal(await input.evaluate((e) => e.validity.tooShort), true);
  assert.equal(await input.isVisible(), true);
  await input.fill('1229');
  await shot(page, 'credit-collect');
  await page.getByRole('button', { name: 'Enviar' }).click();

  await page.locator('#prompt').getByText('Confirma o pagamento de R$ 12,50?').waitFor();
  await shot(page, 'credit-question');
  await page.getByRole('button', { name: 'Sim' }).click();

  assert.equal(await resultStatus(page), 'approved');
  await page.locator('.slip').filter({ hasText: 'VIA CLIENTE' }).first().waitFor();
  await page.locator('.slip').filter({ hasText: 'VIA ESTABELECIMENTO' }).first().waitFor();
  assert.match(await page.locator('#result-data').textContent(), /payment_id/);
  await shot(page, 'credit-result');

  // The same page on a phone-sized screen.
  await page.setViewportSize({ width: 390, height: 844 });
  await shot(page, 'credit-result-phone');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than a phone screen`);
  await page.context().close();
});

flow('pix', async (openPage) => {
  const scenario = shipped('pix-qrcode.json');
  const steps = scenario.functions['*'].steps;
  const qrText = steps.find((s) => s.cmd === 50 && s.field === 584).text;
  // Long enough a wait for the payer that the QR code can be photographed.
  steps.find((s) => s.cmd === 23).repeat = 40;
  setScenario(scenario);

  const page = await openPage();
  await openSession(page);
  await page.getByRole('button', { name: 'PIX' }).click();
  const qr = page.locator('#qr-canvas');
  await qr.waitFor({ state: 'visible' });
  const file = path.join(ARTEFACTS, 'pix-qrcode.png');
  await page.screenshot({ path: file, fullPage: true });
  const decoded = execFileSync('/usr/bin/zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', file],
    { encoding: 'utf8' }).replace(/\n$/, '');
  assert.equal(decoded, qrText);

  assert.equal(await resultStatus(page), 'approved');
  await page.locator('.slip').filter({ hasText: 'PIX' }).first().waitFor();
  await shot(page, 'pix-result');
  await page.context().close();
});

flow('cancel', async (openPage) => {
  const scenario = shipped('operator-cancel.json');
  scenario.functions['*'].steps.find((s) => s.cmd === 23).repeat = 600;
  setScenario(scenario);

  const page = await openPage();
  await openSession(page);
  await page.getByRole('button', { name: 'Crédito' }).click();
  const cancel = page.getByRole('button', { name: 'Cancelar', exact: true });
  await page.waitForFunction(() => !document.getElementById('cancel-button').disabled);
  await shot(page, 'cancel-allowed');
  await cancel.click();
  // The library's own notice of the cancellation is acknowledged like any other.
  await page.locator('#prompt').getByText('Operação cancelada pelo operador').waitFor();
  await page.getByRole('button', { name: 'Ok' }).click();
  assert.equal(await resultStatus(page), 'canceled');
  await shot(page, 'cancel-result');
  await page.context().close();
});

flow('token-refused', async (openPage) => {
  const page = await openPage();
  // A back end whose key the service does not share.
  await control(page, { token_secret: 'another-back-end-key-that-the-service-does-not-know' });
  try {
    await page.getByRole('button', { name: 'Abrir sessão' }).click();
    await page.locator('#error').filter({ hasText: 'Acesso não autorizado.' }).waitFor();
    await shot(page, 'token-refused');
    assert.equal(await page.locator('#session-info').textContent(), 'Nenhuma sessão aberta.');
  } finally {
    await control(page, { token_secret: null });
  }
  await page.context().close();
});

flow('other-routes', async (openPage) => {
  setScenario(shipped('reprint.json'));
  const page = await openPage();
  await openSession(page);
  await page.getByRole('tab', { name: 'Outros' }).click();
  await page.getByRole('button', { name: 'Versão' }).click();
  await page.locator('#notice').filter({ hasText: /^Versão do serviço: \d+\.\d+\.\d+\.\d+ \(PDV 04\)$/ }).waitFor();
  await page.getByRole('button', { name: 'Status do PinPad' }).click();
  await page.locator('#notice').filter({ hasText: 'PinPad: PinPad conectado' }).waitFor();
  // The printer's job lands as a PDF file, and the page shows it as the receipt drawn on paper:
  // 80 mm at 203 dpi are 639 dots (the queue's filter may round the paper by a dot).
  const printed = () => fs.readdirSync(PRINTED_DIR).filter((n) => /^recibo-\d+\.pdf$/.test(n)).length;
  for (const [button, width] of [['Imprimir cupom de exemplo', 639], ['Imprimir PDF de exemplo', null]]) {
    const before = printed();
    await page.getByRole('button', { name: button }).click();
    await page.locator('#printed-name').filter({ hasText: `recibo-${before + 1}.pdf` }).waitFor();
    const drawn = await page.locator('#printed-image').evaluate(async (img) => {
      await img.decode();
      return { width: img.naturalWidth, height: img.naturalHeight };
    });
    if (width !== null) assert.ok(Math.abs(drawn.width - width) <= 1, `${button}: ${drawn.width} dots wide`);
    assert.ok(drawn.height > 0, button);
    assert.equal(printed(), before + 1, button);
    assert.equal(fs.readFileSync(path.join(PRINTED_DIR, `recibo-${before + 1}.pdf`)).subarray(0, 5).toString(), '%PDF-');
    assert.equal(await page.locator('#error').textContent(), '', button);
    await shot(page, `printed-${before + 1}`);
  }
  await page.getByRole('button', { name: 'Reimprimir comprovante' }).click();
  assert.equal(await resultStatus(page), 'approved');
  await page.locator('.slip').filter({ hasText: 'REIMPRESSAO - VIA CLIENTE' }).first().waitFor();
  await shot(page, 'reprint-result');
  await page.context().close();
});
