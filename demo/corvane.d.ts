// Types of the Corvane desktop bridge, for panel developers.
//
//   const printers = await window.__CORVANE__.invoke('printers_list', {});
//
// Every call returns a promise. It resolves with the command's result and
// rejects with a BridgeError, or, when the shell itself refuses the call
// (unknown command, a page the bridge does not serve, arguments that are not
// a JSON object), with a string.

export type ErrorCode = 'no_device' | 'offline' | 'refused' | 'cancelled' | 'unsupported' | 'failed';

/** The rejection value of a command that failed. Argument errors have code "failed". */
export interface BridgeError {
  code: ErrorCode;
  message: string;
}

export interface BridgeInfo {
  /** Semantic version of the shell, e.g. "0.10.12". */
  version: string;
  os: 'windows' | 'linux';
  /** Names of the installed card-terminal adapters, for pos_pay's "adapter". */
  pos: string[];
}

export interface PrinterInfo {
  /** The printer's name: what print_raw's printer target and print_html take. */
  id: string;
  name: string;
  isDefault: boolean;
  /** "stopped": jobs wait until someone fixes what `reasons` names. */
  state: 'idle' | 'printing' | 'stopped';
  /** Why, each name at most once; empty when all is well. */
  reasons: PrinterReason[];
}

export type PrinterReason =
  | 'offline'
  | 'paused'
  | 'media-empty'
  | 'media-low'
  | 'media-jam'
  | 'door-open'
  | 'toner-low'
  /** Anything the others do not name. */
  | 'other';

export interface SerialPortEntry {
  /** What a serial target's "path" takes, e.g. "COM3" or "/dev/ttyUSB0". */
  path: string;
  /** A label for people: the USB device's name when known. */
  name: string;
}

export type OutputTarget =
  | { kind: 'printer'; id: string }
  /** port: 1..65535, 9100 when left out. The host is trimmed. */
  | { kind: 'network'; host: string; port?: number }
  /** baud: 50..4000000. */
  | { kind: 'serial'; path: string; baud: number };

export interface DeviceExchangeRead {
  /** The most bytes to read: 1..65536. */
  max: number;
  /** Standard base64 of the bytes that end the answer (at least one), e.g. "DQo=" for "\r\n". */
  until?: string;
  /** How long to wait for the answer once the data is sent: 1..10000 ms, 2000 when left out. */
  timeoutMs?: number;
}

export interface DeviceExchangeResult {
  /** Standard base64 of what was read, up to and with the terminator; "" when nothing came in time. */
  data: string;
  /** True when the answer ended on the terminator or on max; false when the time ran out or the device closed first. */
  complete: boolean;
}

/**
 * Where one frame of a device stream ends: at most one of until, length and idleMs; none of them, and a frame is
 * whatever one read of the device gave.
 */
export interface DeviceStreamFraming {
  /** Standard base64 of the bytes that end a frame (at least one), kept at its end: "DQ==" for a scanner's CR. */
  until?: string;
  /** A fixed frame length: 1..65536. */
  length?: number;
  /** A frame ends after this much silence: 5..10000 ms. */
  idleMs?: number;
  /** The longest frame: 1..65536, 4096 when left out (or length when that is longer); a longer one is cut there. */
  max?: number;
}

export interface DeviceStreamRead {
  /** Every frame waiting, oldest first, each as standard base64. */
  frames: string[];
  /**
   * Frames lost since the last read: a stream keeps at most 1,024 frames or 1 MiB for the page, and past that the
   * oldest go.
   */
  dropped: number;
  /** Frames cut at max since the last read. */
  cut: number;
  /** false once the device went away or the stream was closed; the frames it sent before still come with it. */
  open: boolean;
  /** What ended the stream ("no_device" for a port gone, "offline" for a connection closed or reset), or null. */
  error: BridgeError | null;
}

export type Paper = 'a4' | 'a4-landscape' | 'a5' | 'a5-landscape' | 'receipt-80' | 'receipt-58';

export interface PrintJob {
  id: number;
  /** "stopped": waiting on its printer (see printers_list's reasons). */
  state: 'pending' | 'held' | 'printing' | 'stopped' | 'cancelled' | 'aborted' | 'completed';
  /** The spooler's own short reasons, e.g. "printer-stopped", "job-hold-until-specified". */
  reasons: string[];
  /** When it was submitted, RFC 3339 in UTC: "2026-12-14T09:30:00Z". */
  submitted: string;
}

/** An ESC/POS receipt printer's sensors, from its answers to the real-time status requests (DLE EOT 1-4). */
export interface ReceiptPrinterStatus {
  /** false: stopped by an open cover, the paper's end or an error. */
  online: boolean;
  coverOpen: boolean;
  paperNearEnd: boolean;
  paperEnd: boolean;
  /** The drawer kick-out connector's pin 3 LOW, Epson's default for an open drawer; a drawer wired the other way reads reversed. */
  drawerOpen: boolean;
  /** The worst error the printer reports, or null. */
  error: null | 'mechanical' | 'autocutter' | 'unrecoverable' | 'auto-recoverable';
}

export interface PaymentResult {
  approved: boolean;
  rrn: string;
  trace: string;
  card: string;
  terminal: string;
  at: string;
}

/** Arguments and results per command. A member given as null counts as missing; other members are ignored. */
export interface CorvaneCommands {
  bridge_info: { args: Record<string, never>; result: BridgeInfo };
  printers_list: { args: Record<string, never>; result: PrinterInfo[] };
  serial_ports: { args: Record<string, never>; result: SerialPortEntry[] };
  /** data: standard base64 of the bytes to send, unchanged, to the target. */
  print_raw: { args: { target: OutputTarget; data: string }; result: null };
  /**
   * Sends data (standard base64, may be empty) to a network or serial target, then reads its answer on the same
   * connection or port. A printer target is refused with the code "unsupported".
   */
  device_exchange: {
    args: { target: Exclude<OutputTarget, { kind: 'printer' }>; data: string; read: DeviceExchangeRead };
    result: DeviceExchangeResult;
  };
  /**
   * Opens a stream on a device that sends by itself (a barcode scanner, a scale in continuous mode): its frames wait
   * in the shell for device_read. The stream belongs to this document: a reload, a navigation or a crash of the page
   * closes it and frees its device, and no other document or window can use it. At most 8 are open at once
   * ("refused" "too many open device streams"); while one holds a serial port, print_raw, device_exchange and
   * receipt_printer_status on that port are refused ("`{path}` is open as a device stream"). On a network target
   * each stream is a connection of its own. A printer target is "unsupported". Nothing reconnects by itself.
   */
  device_open: {
    args: { target: Exclude<OutputTarget, { kind: 'printer' }>; framing?: DeviceStreamFraming };
    result: { stream: string };
  };
  /**
   * Waits up to timeoutMs (0..60000, 30000 when left out) for at least one frame, then answers at once with every
   * frame waiting. One read waits per stream at a time: a second is refused ("failed" "a read is already waiting
   * on this stream"). An unknown or closed stream: "failed" "no open stream `{id}`".
   */
  device_read: { args: { stream: string; timeoutMs?: number }; result: DeviceStreamRead };
  /** Sends data (standard base64, at least one byte) on the stream, under print_raw's time limits. */
  device_write: { args: { stream: string; data: string }; result: null };
  /** Closes the stream and frees its device; close one that reported open false too. */
  device_close: { args: { stream: string }; result: null };
  /** Prints the HTML document silently; copies: 1..99. */
  print_html: { args: { printer: string; html: string; paper: Paper; copies: number }; result: null };
  /** The printer's jobs from Corvane: those not done, then the five done last; each group newest first. */
  printer_jobs: { args: { printer: string }; result: PrintJob[] };
  /**
   * Asks a network or serial receipt printer for its sensors (a printer target is refused with "unsupported").
   * Rejects with "offline" ("no status from the printer") when it does not answer within 2 s, "failed" when it
   * answers something that is no ESC/POS status.
   */
  receipt_printer_status: {
    args: { target: Exclude<OutputTarget, { kind: 'printer' }> };
    result: ReceiptPrinterStatus;
  };
  /** One card payment at a time; amountRial: 1..18446744073709551615 (a whole number). */
  pos_pay: { args: { adapter: string; amountRial: number; reference: string }; result: PaymentResult };
  /** Cancels the payment in progress; succeeds when there is none. */
  pos_cancel: { args: Record<string, never>; result: null };
}

export interface CorvaneBridge {
  invoke<C extends keyof CorvaneCommands>(
    command: C,
    args: CorvaneCommands[C]['args'],
  ): Promise<CorvaneCommands[C]['result']>;
}

/**
 * The detail of `corvaneframeprocessended`: frames of the page lost the process that drew them, and show an error
 * page in their place; the page itself lives on, and may load them again (a payment frame, say).
 * `frames`: the frames that process drew, as far as the engine tells (at most 32; a name or address longer than
 * 2048 characters is cut): the frame's `name` attribute and the address of its document.
 */
export interface FrameProcessEnded {
  reason: 'crashed' | 'out-of-memory' | 'terminated' | 'ended';
  frames: { name: string; source: string }[];
}

declare global {
  interface Window {
    /** Present only in the top-level page of the Corvane shell's main window. */
    __CORVANE__?: CorvaneBridge;
  }
  interface WindowEventMap {
    /**
     * Raised on `window` of the main window's page when the process of some of its frames ended (Windows: WebView2's
     * FrameRenderProcessExited). Never raised on Linux: WebKitGTK draws a page and all its frames in one web process,
     * whose end is the page's, and the shell reloads the page at the route it was on.
     */
    corvaneframeprocessended: CustomEvent<FrameProcessEnded>;
  }
}
