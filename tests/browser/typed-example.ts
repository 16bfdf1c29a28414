// A front end written against web/kelvra-client.d.ts, type-checked by `tsc --noEmit` (the ctest
// web_client_types): the declarations must let a typed client do everything the protocol offers,
// and refuse what it does not.
import { KelvraClient, KelvraError, type ResultMessage, type TransactionEntry } from '../../web/kelvra-client.js';

function describe(entry: TransactionEntry): string {
  switch (entry.operation) {
    case 'credit':
    case 'debit':
      return `${entry.operation} ${entry.card_number} ${entry.nsu_code} R$ ${entry.transaction_value}`;
    case 'pix':
      return `pix ${entry.nsu_code}`;
    case 'cancellation':
      return `cancelamento de ${entry.canceled_nsu} por ${entry.payer_name}`;
    case 'reprint':
      return `reimpressão, ${entry.receipt.length} vias`;
  }
}

export async function pay(token: string): Promise<string[]> {
  const client = new KelvraClient('wss://127.0.0.1:8443', { replyTimeoutMs: 10000, secondResultMs: 3000 });
  await client.connect();
  const session = await client.startSession(token);
  const lines: string[] = [session.session_uuid, session.terminal_number];
  const version = await client.version('service_exe');
  lines.push(version.version, String(version.updating));
  const pinpad = await client.pinpadStatus();
  if (pinpad.status === 'connected') lines.push(pinpad.message);

  const result: ResultMessage = await client.transaction(
    { type: 'transaction', operation: 3, payer_name: 'Maria da Silva', transaction_value: 12.5 },
    {
      message: (m) => lines.push(m.message),
      confirmation: (_m, answer) => answer.ok(),
      question: (m, answer) => answer.choose(m.options.includes('Sim') ? 'Sim' : 'Não'),
      menu: (m, answer) => answer.choose(m.options[0] ?? '') || answer.back(),
      collect: (m, answer) => (m.field_operation === 'segurança' ? answer.cancel() : answer.type(m.maximum_size)),
      qrcode: (m) => lines.push(m.data),
      canCancel: (allowed) => {
        if (allowed) client.cancel();
      },
      receipt: (m) => lines.push(`${m.copy_number}: ${m.data.join('\n')}`),
      error: (m) => lines.push(m.message),
      result: (m) => lines.push(m.status),
    });
  for (const entry of result.transaction_data ?? []) lines.push(describe(entry), String(entry.payment_id ?? 0));

  const refund = await client.transaction({
    type: 'cancellation', operation: 200, cancellation_nsu: '000001', transaction_date: '2026-12-13 10:15:00',
    payer_name: 'Maria da Silva',
  });
  lines.push(refund.status);
  await client.transaction({ type: 'reprint', operation: 113 });
  await client.print('gdi', btoa('<receipt><title>Kelvra</title></receipt>'));
  try {
    await client.finishSession();
  } catch (e) {
    if (e instanceof KelvraError) lines.push(e.message);
  }
  return lines;
}

export function mistakes(client: KelvraClient): void {
  // @ts-expect-error a payment names its payer
  void client.transaction({ type: 'transaction', operation: 3 });
  // @ts-expect-error a reprint is 113 or 114
  void client.transaction({ type: 'reprint', operation: 3 });
  // @ts-expect-error "/print" takes "pdf" or "gdi"
  void client.print('PDF', '');
  void client.transaction({ type: 'transaction', operation: 3, payer_name: 'A' }, {
    // @ts-expect-error a question answers with one of its options, accents and case included
    question: (_m, answer) => answer.choose('sim'),
  });
}
