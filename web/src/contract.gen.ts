// Generated from src/core/ipc/contract.json by web/scripts/generate-contract.mjs;
// do not edit. Change the schema, and the web build writes this file again.

// ---------------------------------------------------------------------------
// Shapes that cross the bridge

/** One audio endpoint as `list_audio_devices` lists it. */
export interface AudioDevice {
  /** The endpoint id every command takes. */
  name: string;
  display_name: string;
  /** True for every entry. */
  is_input: boolean;
  is_default: boolean;
  /** True for render endpoints, captured by loopback as the system audio. */
  is_monitor: boolean;
}

/** The linear level (full scale 1) of one 100 ms chunk; null when it could not be measured. */
export interface AudioLevel {
  rms: number | null;
  peak: number | null;
}

/** One endpoint's level in a scan round. */
export interface DeviceLevel {
  name: string;
  rms: number | null;
}

/** Payload of "scan-round": one level per asked endpoint, in the asked order. */
export interface ScanRound {
  devices: DeviceLevel[];
}

export type NoArgs = Record<string, never>;

/** Every command the page may invoke: its argument object and its answer. */
export interface Commands {
  list_audio_devices: { args: NoArgs; result: AudioDevice[] };
  /** Probes the endpoints one after another, each for up to about 3 s; more than 64 names are refused. */
  scan_audio_devices: { args: { deviceNames: string[] }; result: DeviceLevel[] };
  start_device_scan: { args: { deviceNames: string[] }; result: null };
  stop_device_scan: { args: NoArgs; result: null };
  /** Without `speakerDevice` only the microphone is captured; no recording. */
  start_capture: { args: { micDevice?: string | null; speakerDevice?: string | null }; result: null };
  stop_capture: { args: NoArgs; result: null };
  /** The whole file as standard base64. */
  read_file_bytes: { args: { path: string }; result: string };
  open_log_dir: { args: NoArgs; result: null };
  start_coaching: {
    args: {
      micDevice?: string | null;
      speakerDevice?: string | null;
      serverUrl: string;
      context?: string | null;
      mode?: string | null;
      interviewType?: string | null;
      includeResume?: boolean | null;
    };
    result: null;
  };
  /** Answers the recording's path, or null when nothing was recorded. */
  stop_coaching: { args: NoArgs; result: string | null };
  /** Answers the stored session's id (empty when the recording was too small to send). */
  upload_session: {
    args: {
      wavPath: string;
      apiUrl: string;
      token: string;
      /** Whole seconds: the native side refuses a fraction. */
      duration: number;
      context?: string | null;
      trackingId?: string | null;
    };
    result: string;
  };
  // The framework's own commands.
  'plugin:app|version': { args: NoArgs; result: string };
  'plugin:app|name': { args: NoArgs; result: string };
  'plugin:app|identifier': { args: NoArgs; result: string };
  /** Answers the listener's id. */
  'plugin:event|listen': { args: { event: string }; result: number };
  'plugin:event|unlisten': { args: { event: string; eventId: number }; result: null };
  'plugin:window|hide': { args: NoArgs; result: null };
  'plugin:window|show': { args: NoArgs; result: null };
  'plugin:window|minimize': { args: NoArgs; result: null };
  'plugin:window|set_focus': { args: NoArgs; result: null };
  'plugin:window|start_dragging': { args: NoArgs; result: null };
  'plugin:window|is_visible': { args: NoArgs; result: boolean };
  /** Logical pixels. */
  'plugin:window|set_size': { args: { width: number; height: number }; result: null };
  'plugin:opener|open_url': { args: { url: string }; result: null };
}

/** Every event the native side emits, with its payload. */
export interface Events {
  'audio-level': AudioLevel;
  'audio-level-speaker': AudioLevel;
  /** A running capture's levels (`rms`) of both sources at once, sent at most every 100 ms and only when one would move its meter; `spk` is absent without a system-audio source. */
  'audio-levels': { mic?: number | null; spk?: number | null };
  'scan-round': ScanRound;
  /** The service's id for the running session (may be empty). */
  'tracking-id': string;
  'gemini-status': 'connected' | 'disconnected';
  /** [speaker, text] of a final transcript line. */
  'transcript-final': [string, string];
  'suggestion-delta': string;
  'suggestion-done': string;
  'interviewer-text': string;
  /** The speaker whose turn it is. */
  'turn-signal': string;
  'tts-start': null;
  'server-error': string;
  'upload-status': 'compressing' | 'uploading' | 'done';
  /** One console line of the native log. */
  'debug-log': string;
}
