// TypeScript declarations of kelvra-client.js: every message the service sends, every request
// the client builds, and the client itself. The protocol is described in docs/protocol.md.
//
//   import { KelvraClient, type ResultMessage } from './kelvra-client.js';
//   const client = new KelvraClient('wss://127.0.0.1:8443');
//   const result: ResultMessage = await client.transaction({ type: 'transaction', operation: 3, payer_name: 'Ana' }, {
//     question: (m, answer) => answer.choose('Sim'),
//   });

// ---- messages the service sends ------------------------------------------------------------------

/** A request failed; also a bare-text refusal of "/print", which the client wraps in this shape. */
export interface ErrorMessage {
  type: 'error';
  message: string;
}

export interface SessionCreatedMessage {
  type: 'session';
  status: 'created';
  message: string;
  /** UTC, e.g. "2026-12-13T13:30:00.000Z". */
  expiration: string;
  /** 36 characters, upper-case hexadecimal and hyphens. */
  session_uuid: string;
  store_code: string;
  /** "AG" + secctional code (4 digits) + PDV number (2 digits). */
  terminal_number: string;
}

export interface SessionFinishedMessage {
  type: 'session';
  status: 'finished';
  message: string;
}

export interface InitializeMessage {
  type: 'initialize';
  message: string;
}

export interface PinpadStatusMessage {
  type: 'status';
  status: 'connected' | 'disconnected' | 'error' | '';
  message: string;
}

export type VersionCategory = 'service_exe' | 'clisitef_dll';

export interface VersionMessage {
  type: 'version';
  category: VersionCategory;
  /** "1.0.0.0", or "Versão não encontrada". */
  version: string;
  updating: boolean;
  /** Two characters. */
  pdv_number: string;
}

/** A notice that needs no answer; an empty `message` clears the notice. */
export interface NoticeMessage {
  type: 'message';
  message: string;
  options: [];
  can_cancel: false;
}

/** To acknowledge: `["Ok"]`, or `[]` for an error notice. */
export interface ConfirmationPrompt {
  type: 'confirmation';
  message: string;
  options: string[];
  can_cancel: false;
}

/** A choice: `["Sim", "Não"]` or `["Sim", "Não", "Reimprimir"]`. */
export interface QuestionPrompt {
  type: 'question';
  message: string;
  options: QuestionOption[];
  can_cancel: false;
}

export type QuestionOption = 'Sim' | 'Não' | 'Reimprimir';

export interface MenuPrompt {
  type: 'menu';
  title: string;
  /** Each "code:caption". */
  options: string[];
  can_cancel: false;
  back_menu: false;
}

export interface CollectPrompt {
  type: 'collect';
  title: string;
  minimum_size: number;
  maximum_size: number;
  /** CliSiTef's field code. */
  field_type: number;
  /** "segurança" is a secret. */
  field_operation: 'string' | 'currency' | 'cmc7' | 'barcode' | 'segurança';
  can_cancel: false;
  back_menu: boolean;
  typed: boolean;
}

export type PromptMessage = ConfirmationPrompt | QuestionPrompt | MenuPrompt | CollectPrompt;

export interface QrCodeMessage {
  type: 'qrcode';
  /** The QR code's text, to be drawn for the payer. */
  data: string;
}

export interface CanCancelMessage {
  type: 'can_cancel';
  can_cancel: boolean;
}

export interface ReceiptCopy {
  /** 1 the customer's, 2 the store's. */
  copy_number: 1 | 2;
  data: string[];
}

export interface ReceiptMessage extends ReceiptCopy {
  type: 'receipt';
}

/** The back end's id and the token's company, in the first entry once the callback was made. */
interface CallbackMembers {
  payment_id?: number;
  company_id?: number;
}

/** Members of every entry that is not a reprint, from `payer_name` on. */
interface TransactionMembers {
  payer_name: string;
  institution: string;
  payment_method_code: string;
  payment_method_description: string;
  hash: string;
  nsu_code: string;
  authorization_code: string;
  /** The same value as `authorization_code`. */
  establishment_code: string;
  number_of_installments: number;
  /** Reais, e.g. 12.5. */
  transaction_value: number;
  /** Host time in UTC, "2026-12-13T13:15:00Z". */
  transaction_date_time: string;
  gateway: 'Software Express';
}

export interface CardEntry extends TransactionMembers, CallbackMembers {
  sale_id: number;
  operation: 'credit' | 'debit';
  /** Masked. */
  card_number: string;
  /** The card network. */
  operator: string;
  receipt: ReceiptCopy[];
}

export interface PixEntry extends TransactionMembers, CallbackMembers {
  sale_id: number;
  operation: 'pix';
  operator: string;
  receipt: ReceiptCopy[];
}

export interface CancellationEntry extends TransactionMembers, CallbackMembers {
  sale_id: number;
  operation: 'cancellation';
  operator: string;
  /** The request's cancellation_nsu. */
  canceled_nsu: string;
  receipt: ReceiptCopy[];
}

export interface ReprintEntry extends CallbackMembers {
  sale_id: number;
  operation: 'reprint';
  receipt: ReceiptCopy[];
}

export type TransactionEntry = CardEntry | PixEntry | CancellationEntry | ReprintEntry;

export type ResultStatus = 'approved' | 'unauthorized' | 'canceled';

/** The end of a transaction; `transaction_data` is there when the library approved. */
export interface ResultMessage {
  type: 'result';
  status: ResultStatus;
  message: string;
  transaction_data?: TransactionEntry[];
}

export type ServiceMessage =
  | ErrorMessage
  | SessionCreatedMessage
  | SessionFinishedMessage
  | InitializeMessage
  | PinpadStatusMessage
  | VersionMessage
  | NoticeMessage
  | PromptMessage
  | QrCodeMessage
  | CanCancelMessage
  | ReceiptMessage
  | ResultMessage;

// ---- requests ----------------------------------------------------------------------------------

/** A payment. operation: 3 credit, 2 debit, 122 PIX, 0 let the operator choose. */
export interface PaymentRequest {
  type: 'transaction';
  operation: number;
  payer_name: string;
  /** Reais as a number, or a string with a decimal comma ("12,50"). */
  transaction_value?: number | string;
  number_of_installments?: number;
  sale_id?: number;
}

/** The cancellation of an earlier payment (operation 200). */
export interface CancellationRequest {
  type: 'cancellation';
  operation: number;
  cancellation_nsu: string;
  /** "YYYY-MM-DD hh:mm:ss" in the store's local time, or "YYYY-MM-DD". */
  transaction_date: string;
  /** Reported in the result; without it, the payer of the last payment request. */
  payer_name?: string;
  transaction_value?: number | string;
  number_of_installments?: number;
  sale_id?: number;
}

/** 113 the last receipt, 114 a chosen one. */
export interface ReprintRequest {
  type: 'reprint';
  operation: 113 | 114;
}

export type TransactionRequest = PaymentRequest | CancellationRequest | ReprintRequest;

// ---- the client --------------------------------------------------------------------------------

export class KelvraError extends Error {
  constructor(message: string, reply?: ServiceMessage);
  name: 'KelvraError';
  /** The service's error message, when the failure is one. */
  reply: ServiceMessage | undefined;
}

/** The constructor of the WebSocket to use (the browser's by default). */
export interface WebSocketConstructor {
  new (url: string): WebSocketLike;
}

export interface WebSocketLike {
  readonly readyState: number;
  onopen: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  send(text: string): void;
  close(): void;
}

export interface KelvraClientOptions {
  WebSocket?: WebSocketConstructor;
  /** How long the service may stay silent before a request counts as unanswered (30000). */
  replyTimeoutMs?: number;
  /** "/print" answers only a refusal: this long without one counts as accepted (1500). */
  printQuietMs?: number;
  /** How long an "unauthorized" result waits for a second, final result (5000). */
  secondResultMs?: number;
}

/** The answers to one prompt. Only the first call sends (and gives true); a prompt replaced by a
 * newer one no longer answers. */
export class Answer<P extends PromptMessage = PromptMessage> {
  readonly prompt: P;
  sent: boolean;
  superseded: boolean;
  /** confirmation */
  ok(): boolean;
  /** question: one of its options; menu: the option line, or its code (the text before ":"). */
  choose(option: P extends QuestionPrompt ? QuestionOption : string): boolean;
  /** collect: the value entered. */
  type(value: string | number): boolean;
  /** menu or collect: back to the previous step. */
  back(): boolean;
  /** menu or collect: give up; the service asks "Deseja realmente cancelar esta operação?". */
  cancel(): boolean;
}

export interface TransactionHandlers {
  message?: (m: NoticeMessage) => void;
  /** Without a handler the client acknowledges at once. */
  confirmation?: (m: ConfirmationPrompt, answer: Answer<ConfirmationPrompt>) => void;
  question?: (m: QuestionPrompt, answer: Answer<QuestionPrompt>) => void;
  menu?: (m: MenuPrompt, answer: Answer<MenuPrompt>) => void;
  collect?: (m: CollectPrompt, answer: Answer<CollectPrompt>) => void;
  qrcode?: (m: QrCodeMessage) => void;
  canCancel?: (allowed: boolean) => void;
  receipt?: (m: ReceiptMessage) => void;
  /** An error inside the dialogue; the transaction goes on or ends with a result. */
  error?: (m: ErrorMessage) => void;
  /** Every result, the second one of a cancel after approval included. */
  result?: (m: ResultMessage) => void;
}

export class KelvraClient {
  constructor(url: string, options?: KelvraClientOptions);
  readonly url: string;
  sessionUuid: string | null;
  session: SessionCreatedMessage | null;
  replyTimeoutMs: number;
  printQuietMs: number;
  secondResultMs: number;
  /** "message" notices outside a transaction (e.g. "Inicializando TEF..."). */
  onNotice: ((m: NoticeMessage) => void) | null;
  onClose: ((event: unknown) => void) | null;
  /** Any message no request is waiting for. */
  onUnexpected: ((m: ServiceMessage) => void) | null;
  onTraffic: ((direction: 'in' | 'out', message: unknown) => void) | null;
  readonly connected: boolean;

  /** Rejects when the browser cannot connect (address, certificate, allowed origins). */
  connect(): Promise<void>;
  close(): void;
  /** Sends one message as it is; throws a KelvraError without a connection. */
  send(message: object): void;
  /** Feeds one received text to the waiting request or the handlers. */
  dispatch(text: string): void;
  /** Sends a request and hands every reply to `handle` until it returns something. */
  request<T>(
    message: { route: string; type: string; [member: string]: unknown },
    handle: (msg: ServiceMessage) => T | undefined,
    options?: { timeoutMs?: number | null; quietMs?: number; errorEnds?: (msg: ErrorMessage) => boolean },
  ): Promise<T | null>;
  startSession(token: string): Promise<SessionCreatedMessage>;
  finishSession(): Promise<SessionFinishedMessage>;
  initialize(): Promise<InitializeMessage>;
  pinpadStatus(): Promise<PinpadStatusMessage>;
  version(category?: VersionCategory, offered?: { version?: string; downloadUrl?: string }): Promise<VersionMessage>;
  /** Resolves when no refusal came within printQuietMs; the service never confirms a print. */
  print(fileType: 'pdf' | 'gdi', data: string): Promise<void>;
  /** Asks the running transaction to stop (see docs/protocol.md, "Cancelling"). */
  cancel(): void;
  /** Resolves with the final result: "approved" and "canceled" at once, "unauthorized" after
   * secondResultMs without a second result. */
  transaction(request: TransactionRequest, handlers?: TransactionHandlers): Promise<ResultMessage>;
}
